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
    cg::WindowID WindowID() const { return id_; }
    cg::Rect Frame() const { return frame_; }  // points, as when the content was taken
    int32_t OwnerProcessID() const { return ownerPid_; }

private:
    cg::WindowID id_;
    cg::Rect frame_;
    int32_t ownerPid_;
};

class PLATFORM_EXPORT Display {
public:
    Display(cg::DisplayID id, cg::Rect frame);
    cg::DisplayID DisplayID() const { return id_; }
    int32_t Width() const { return int32_t(frame_.size.width); }
    int32_t Height() const { return int32_t(frame_.size.height); }
    cg::Rect Frame() const { return frame_; }  // in the global space, points

private:
    cg::DisplayID id_;
    cg::Rect frame_;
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

    const std::vector<WindowPtr>& Windows() const { return windows_; }
    const std::vector<DisplayPtr>& Displays() const { return displays_; }

    ShareableContent(std::vector<WindowPtr> windows, std::vector<DisplayPtr> displays);

private:
    std::vector<WindowPtr> windows_;
    std::vector<DisplayPtr> displays_;
};

class PLATFORM_EXPORT ContentFilter {
public:
    // That one window alone, wherever it is and whatever covers it.
    static std::shared_ptr<ContentFilter> CreateWithDesktopIndependentWindow(WindowPtr window);
    // The display as it shows, without the excluded windows.
    static std::shared_ptr<ContentFilter> CreateWithDisplay(DisplayPtr display,
                                                            std::vector<WindowPtr> excludingWindows);

    const WindowPtr& IndependentWindow() const { return window_; }
    const DisplayPtr& TargetDisplay() const { return display_; }
    const std::vector<WindowPtr>& ExcludedWindows() const { return excluded_; }

private:
    WindowPtr window_;
    DisplayPtr display_;
    std::vector<WindowPtr> excluded_;
};
using ContentFilterPtr = std::shared_ptr<ContentFilter>;

// Values left unset keep these defaults: the filter's own size in points (width and
// height 0), 1/60 s between frames, BGRA (the only format), no cursor, no audio (48000
// Hz, 2 channels when on). A window fills the whole frame; the source rectangle of a
// display is always stretched over the destination rectangle, so ScalesToFit is kept
// but changes nothing. The cursor is never drawn.
class PLATFORM_EXPORT StreamConfiguration {
public:
    void SetWidth(int32_t width) { width_ = width; }
    void SetHeight(int32_t height) { height_ = height; }
    void SetMinimumFrameInterval(cm::Time interval) { minimumFrameInterval_ = interval; }
    void SetPixelFormat(uint32_t format) { pixelFormat_ = format; }
    void SetShowsCursor(bool shows) { showsCursor_ = shows; }
    void SetCapturesAudio(bool captures) { capturesAudio_ = captures; }
    void SetSampleRate(int32_t rate) { sampleRate_ = rate; }
    void SetChannelCount(int32_t channels) { channelCount_ = channels; }
    // Display filters: the part of the display to capture, in the display's points.
    void SetSourceRect(cg::Rect rect) { sourceRect_ = rect; }
    // Where the captured picture goes in the output frame, in pixels.
    void SetDestinationRect(cg::Rect rect) { destinationRect_ = rect; }
    void SetScalesToFit(bool scales) { scalesToFit_ = scales; }

    int32_t Width() const { return width_; }
    int32_t Height() const { return height_; }
    cm::Time MinimumFrameInterval() const { return minimumFrameInterval_; }
    uint32_t PixelFormat() const { return pixelFormat_; }
    bool ShowsCursor() const { return showsCursor_; }
    bool CapturesAudio() const { return capturesAudio_; }
    int32_t SampleRate() const { return sampleRate_; }
    int32_t ChannelCount() const { return channelCount_; }
    cg::Rect SourceRect() const { return sourceRect_; }
    cg::Rect DestinationRect() const { return destinationRect_; }
    bool ScalesToFit() const { return scalesToFit_; }

private:
    int32_t width_ = 0;
    int32_t height_ = 0;
    cm::Time minimumFrameInterval_ = cm::TimeMake(1, 60);
    uint32_t pixelFormat_ = cm::FourCC("BGRA");
    bool showsCursor_ = false;
    bool capturesAudio_ = false;
    int32_t sampleRate_ = 48000;
    int32_t channelCount_ = 2;
    cg::Rect sourceRect_{};
    cg::Rect destinationRect_{};
    bool scalesToFit_ = false;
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
    std::shared_ptr<Engine> engine_;
};

}  // namespace sc
