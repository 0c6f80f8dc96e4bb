#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/Desktop.h"

// What the services read of the simulated desktop.
namespace desktop::internal {

struct DisplayState {
    cg::DisplayID id = 0;
    cg::Rect frame;
};

struct ProcessState {
    int32_t pid = 0;
    std::string name;
};

// Windows front to back, with their owners' names.
struct WindowSnapshot {
    cg::WindowID id = 0;
    WindowSpec spec;
    std::string ownerName;
};
std::vector<WindowSnapshot> SnapshotWindows();
std::optional<WindowSnapshot> FindWindow(cg::WindowID id);
std::vector<DisplayState> SnapshotDisplays();  // the main display first

std::optional<ProcessState> FindProcess(int32_t pid);
// Starts the process's activation; false when it does not run.
bool RequestActivation(int32_t pid);

// Adds the sequence number, hit window and frontmost process and logs the event.
void RecordEvent(PostedEvent event);
// Where the last mouse or wheel event was posted.
cg::Point PointerLocation();

AudioSignal CurrentAudio();

// The record of a new compression session, of each property given to it and of each frame
// it dropped; a session whose record is gone (Reset, or 64 newer ones) is not recorded.
uint64_t RecordEncodingSession(int32_t width, int32_t height);
void RecordEncodingProperty(uint64_t session, EncodingProperty property);
void RecordEncodingDrop(uint64_t session);

}  // namespace desktop::internal
