#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "platform/CoreMedia.h"
#include "platform/Dispatch.h"
#include "platform/Export.h"
#include "platform/Geometry.h"
#include "platform/Workspace.h"

// Screen capture: the shareable windows and displays, content filters, stream
// configurations and streams that deliver BGRA frames and float32 audio, rendered from
// the desktop, to their outputs on a dispatch queue.
namespace sc {

class PLATFORM_EXPORT Window {
public:
    Window(cg::WindowID id, cg::Rect frame, int32_t ownerPid);
    cg::WindowID WindowID() const { return id; }
    cg::Rect Frame() const { return frame; }  // points, as when the content was taken
    int32_t OwnerProcessID() const { return ownerPid; }

private:
    cg::WindowID id;
    cg::Rect frame;
    int32_t ownerPid;
};

class PLATFORM_EXPORT Display {
public:
    Display(cg::DisplayID id, cg::Rect frame);
    cg::DisplayID DisplayID() const { return id; }
    int32_t Width() const { return int32_t(frame.size.width); }
    int32_t Height() const { return int32_t(frame.size.height); }
    cg::Rect Frame() const { return frame; }  // in the global space, points

private:
    cg::DisplayID id;
    cg::Rect frame;
};

using WindowPtr = std::shared_ptr<Window>;
using DisplayPtr = std::shared_ptr<Display>;

class PLATFORM_EXPORT ShareableContent {
public:
    using CompletionHandler =
        std::function<void(std::shared_ptr<ShareableContent> content, ns::ErrorPtr error)>;
    // Calls the handler once, on a thread of the service, with the content (every
    // window, front to back, and every display, the main one first) or with an error.
    static void GetWithCompletionHandler(CompletionHandler handler);

    const std::vector<WindowPtr>& Windows() const { return windows; }
    const std::vector<DisplayPtr>& Displays() const { return displays; }

    ShareableContent(std::vector<WindowPtr> windows, std::vector<DisplayPtr> displays);

private:
    std::vector<WindowPtr> windows;
    std::vector<DisplayPtr> displays;
};

class PLATFORM_EXPORT ContentFilter {
public:
    // That one window alone, wherever it is and whatever covers it.
    static std::shared_ptr<ContentFilter> CreateWithDesktopIndependentWindow(WindowPtr window);
    // The display as it shows, without the excluded windows.
    static std::shared_ptr<ContentFilter> CreateWithDisplay(DisplayPtr display,
                                                            std::vector<WindowPtr> excludingWindows);

    const WindowPtr& IndependentWindow() const { return window; }
    const DisplayPtr& TargetDisplay() const { return display; }
    const std::vector<WindowPtr>& ExcludedWindows() const { return excluded; }

private:
    WindowPtr window;
    DisplayPtr display;
    std::vector<WindowPtr> excluded;
};
using ContentFilterPtr = std::shared_ptr<ContentFilter>;

// Values left unset keep these defaults: the filter's own size in points (width and
// height 0), 1/60 s between frames, BGRA (the only format), no cursor, no audio (48000
// Hz, 2 channels when on). Frames never come faster than the displays refresh, 60 a
// second, whatever the interval. The aspect ratio is always kept: a window, or the
// source rectangle of a display, is scaled by min(width / its width, height / its
// height) of the frame (or of the destination rectangle), its sides rounded to whole
// pixels, centred with the odd pixel of the bars on the right and at the bottom, and
// the rest is black, as is every part of a source rectangle off the display.
// ScalesToFit is kept but changes nothing. The cursor is never drawn.
class PLATFORM_EXPORT StreamConfiguration {
public:
    void SetWidth(int32_t newWidth) { width = newWidth; }
    void SetHeight(int32_t newHeight) { height = newHeight; }
    void SetMinimumFrameInterval(cm::Time interval) { minimumFrameInterval = interval; }
    void SetPixelFormat(uint32_t format) { pixelFormat = format; }
    void SetShowsCursor(bool shows) { showsCursor = shows; }
    void SetCapturesAudio(bool captures) { capturesAudio = captures; }
    void SetSampleRate(int32_t rate) { sampleRate = rate; }
    void SetChannelCount(int32_t channels) { channelCount = channels; }
    // Display filters: the part of the display to capture, in the display's points.
    void SetSourceRect(cg::Rect rect) { sourceRect = rect; }
    // Where the captured picture goes in the output frame, in pixels.
    void SetDestinationRect(cg::Rect rect) { destinationRect = rect; }
    void SetScalesToFit(bool scales) { scalesToFit = scales; }

    int32_t Width() const { return width; }
    int32_t Height() const { return height; }
    cm::Time MinimumFrameInterval() const { return minimumFrameInterval; }
    uint32_t PixelFormat() const { return pixelFormat; }
    bool ShowsCursor() const { return showsCursor; }
    bool CapturesAudio() const { return capturesAudio; }
    int32_t SampleRate() const { return sampleRate; }
    int32_t ChannelCount() const { return channelCount; }
    cg::Rect SourceRect() const { return sourceRect; }
    cg::Rect DestinationRect() const { return destinationRect; }
    bool ScalesToFit() const { return scalesToFit; }

private:
    int32_t width = 0;
    int32_t height = 0;
    cm::Time minimumFrameInterval = cm::TimeMake(1, 60);
    uint32_t pixelFormat = cm::FourCC("BGRA");
    bool showsCursor = false;
    bool capturesAudio = false;
    int32_t sampleRate = 48000;
    int32_t channelCount = 2;
    cg::Rect sourceRect{};
    cg::Rect destinationRect{};
    bool scalesToFit = false;
};
using StreamConfigurationPtr = std::shared_ptr<StreamConfiguration>;

enum class OutputType : int32_t { Screen = 0, Audio = 1 };

class Stream;

// Receives a stream's sample buffers on the queue it was registered with. Screen
// buffers hold a BGRA pixel buffer; audio buffers interleaved float32 samples. Buffers
// of one type arrive one at a time and in order; screen and audio may overlap.
class PLATFORM_EXPORT StreamOutput {
public:
    virtual ~StreamOutput() = default;
    virtual void StreamDidOutputSampleBuffer(Stream& stream, cm::SampleBufferRef sampleBuffer,
                                             OutputType type) = 0;
};

class PLATFORM_EXPORT Stream : public std::enable_shared_from_this<Stream> {
public:
    using CompletionHandler = std::function<void(ns::ErrorPtr error)>;

    static std::shared_ptr<Stream> Create(ContentFilterPtr filter, StreamConfigurationPtr configuration);
    ~Stream();

    // Before the start. The stream keeps the output until it is destroyed. False, with
    // *error set when error is not null, on failure.
    bool AddStreamOutput(std::shared_ptr<StreamOutput> output, OutputType type,
                         dispatch::QueueRef sampleHandlerQueue, ns::ErrorPtr* error);
    // A stream starts once. Each handler is called once, on a thread of the service.
    // Once StopCapture (or the destructor) returns no new delivery starts; the stop's
    // handler runs after a delivery under way has finished. Neither call waits for it.
    void StartCapture(CompletionHandler handler);
    void StopCapture(CompletionHandler handler);

    class Engine;

private:
    Stream() = default;
    std::shared_ptr<Engine> engine;
};

}  // namespace sc
