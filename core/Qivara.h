#pragma once

#include <cstdint>

// The host's API of libQivara: plain C functions that the host binds by name and calls on
// its own thread. Text arguments are read only during the call; text results go into
// buffers that the caller supplies with their capacity.
#define QVR_EXPORT extern "C" __attribute__((visibility("default")))

// Receives one log line: level 1 for a refused data-channel send, 0 for everything else.
// The text is valid only during the call, which may come on any thread.
typedef void (*QvrLogCallback)(int level, const char* text);

QVR_EXPORT int QVR_StartServer(int port);
QVR_EXPORT void QVR_StopServer();
QVR_EXPORT bool QVR_IsRunning();
QVR_EXPORT int QVR_GetBoundPort();
QVR_EXPORT bool QVR_UpdateWindowList(const char* json);
QVR_EXPORT void QVR_SetZorvanPid(int pid);
QVR_EXPORT bool QVR_GetWindowListJson(char* buffer, int capacity, int* outLength);
QVR_EXPORT bool QVR_StartCapture(int windowId, int fps, int width, int height);
QVR_EXPORT void QVR_StopCapture();
QVR_EXPORT bool QVR_GetStreamStatusJson(char* buffer, int capacity, int* outLength);
QVR_EXPORT int QVR_GetPendingUndockRequest();
QVR_EXPORT void QVR_CompleteUndock(int instanceId, int osWindowId);
QVR_EXPORT int QVR_GetPendingRedockRequest();
QVR_EXPORT void QVR_CompleteRedock(int instanceId);
QVR_EXPORT bool QVR_StartOffscreenCapture(int fps, int width, int height);
QVR_EXPORT bool QVR_PushFrame(const uint8_t* bgra, int width, int height, int stride);
QVR_EXPORT int QVR_GetPendingInput(char* buffer, int capacity);
QVR_EXPORT bool QVR_GetPendingOffscreenRequest(char* windowType, int capacity, int* fps, int* width, int* height,
                                               float* dpr);
QVR_EXPORT bool QVR_GetPendingCompositeRequest(char* layoutJson, int capacity, int* fps, int* width, int* height,
                                               float* dpr);
QVR_EXPORT bool QVR_IsOffscreenActive();
QVR_EXPORT bool QVR_GetPendingResize(int* width, int* height, float* dpr);
QVR_EXPORT int QVR_GetActiveOffscreenWindowType(char* buffer, int capacity);
QVR_EXPORT bool QVR_SendDataChannelMessage(const char* data, int length);
QVR_EXPORT float QVR_GetSecondsSinceLastHeartbeat();
QVR_EXPORT void QVR_SetLogCallback(QvrLogCallback callback);
