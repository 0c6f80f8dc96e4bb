/*
 * Drives drags, open panels and screenshots against a web view in a host window. The fixture
 * serves kDropPage from a local PageServer and writes files into a per-process temporary folder,
 * which TearDown deletes. The page records drag events in window.log and file input results in
 * window.chosen. Tests read these back through WaitForScript and EvaluateString because the
 * handlers run asynchronously. A DragSession stands in for the user: MoveTo returns the operation
 * the destination currently offers, Drop ends the drag with a drop, and Cancel ends it without
 * one.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "platform/OpenPanel.h"
#include "platform/RunLoop.h"
#include "tests/platform/ui/UiTestSupport.h"

namespace {

using namespace uitest;
namespace fs = std::filesystem;

// Cancelling dragover is what lets the page receive drops. The drop handler awaits each file's
// text before logging, so its entry lands some time after Drop returns. The file input sits at the
// page's top-left corner, where the chooser test clicks.
constexpr const char* kDropPage = R"(<title>drop</title>
<style>html, body { margin: 0; height: 100%; }</style>
<input id="files" type="file" multiple style="position:absolute;left:0;top:0">
<script>
  window.log = [];
  document.addEventListener('dragover', e => { e.preventDefault(); });
  document.addEventListener('dragenter', e => log.push('enter'));
  document.addEventListener('dragleave', e => log.push('leave'));
  document.addEventListener('drop', async e => {
    e.preventDefault();
    const parts = [];
    for (const f of e.dataTransfer.files) parts.push(f.name + '=' + await f.text());
    const url = e.dataTransfer.getData('text/uri-list');
    if (url) parts.push('url=' + url);
    log.push('drop ' + parts.join(' ') + ' at ' + e.clientX + ',' + e.clientY);
  });
  document.getElementById('files').addEventListener('change', e => {
    window.chosen = Array.from(e.target.files).map(f => f.name).join(',');
  });
  document.getElementById('files').addEventListener('cancel', () => { window.chosen = 'cancelled'; });
</script>)";

class DragAndPanelTest : public UiTest {
protected:
    void SetUp() override {
        UiTest::SetUp();
        // The process id in the folder name keeps concurrent test processes from sharing files.
        dir = fs::temp_directory_path() / ("ui-drop-" + std::to_string(::getpid()));
        fs::create_directories(dir);
        pages.Add("/drop", kDropPage);
    }
    void TearDown() override {
        // The base teardown runs first, then the folder is removed.
        UiTest::TearDown();
        fs::remove_all(dir);
    }
    // Writes the contents, replacing any existing file, and returns the full path for use in
    // pasteboard items and panel answers.
    std::string File(const std::string& name, const std::string& contents) {
        const fs::path path = dir / name;
        std::ofstream(path) << contents;
        return path.string();
    }
    PageServer pages;
    fs::path dir;
};

// Answers file inputs through the open panel, as the plug-in's web view does.
class PanelDelegate final : public wk::UIDelegate {
public:
    // Copies the page's multiple-selection flag onto the panel and allows files only. It then
    // completes with the chosen URLs on OK, or with nullopt so the page sees a cancel.
    // multipleAsked records what the page requested.
    void WebViewRunOpenPanel(wk::WebView*, wk::OpenPanelParameters* parameters, wk::FrameInfo*,
                             OpenPanelCompletion completion) override {
        multipleAsked = parameters->AllowsMultipleSelection();
        auto panel = ns::OpenPanel::Create();
        panel->SetCanChooseFiles(true);
        panel->SetCanChooseDirectories(false);
        panel->SetAllowsMultipleSelection(parameters->AllowsMultipleSelection());
        if (panel->RunModal() == ns::kModalResponseOK)
            completion(panel->URLs());
        else
            completion(std::nullopt);
    }
    bool multipleAsked = false;
};

TEST_F(DragAndPanelTest, DroppedFileReachesThePageDropHandler) {
    LoadedWebView page = OpenPage(pages.Url("/drop"), {{20, 30}, {400, 300}});
    ASSERT_TRUE(page.view);
    const std::string path = File("notes one.txt", "hello drop");
    ui::DragSession drag({ns::PasteboardItem::FileURL(path)}, ns::kDragOperationCopy);
    // The page's answer to dragover arrives after the first message: the web view says
    // "none" until then, and then "copy" through the periodic updates.
    drag.MoveTo(page.window.get(), {100, 100});
    // The drag is tracked in the event-tracking run loop mode until it ends.
    EXPECT_EQ(drag.Destination(), page.view.get());
    EXPECT_EQ(ns::RunLoop::Main().CurrentMode(), ns::kEventTrackingRunLoopMode);
    // MoveTo is repeated until the page's dragover answer turns the offered operation into copy,
    // for at most 10 seconds.
    EXPECT_TRUE(ui::RunUntil([&] { return drag.MoveTo(page.window.get(), {120, 110}) == ns::kDragOperationCopy; }, 10s));
    EXPECT_TRUE(drag.Drop());
    // The drop returns the run loop to its default mode.
    EXPECT_EQ(ns::RunLoop::Main().CurrentMode(), ns::kDefaultRunLoopMode);
    EXPECT_TRUE(WaitForScript(page.view.get(), "log.filter(l => l.startsWith('drop')).join('|')",
                              "drop notes one.txt=hello drop at 100,80"));
    // The enter event is logged before anything else, including the drop.
    EXPECT_EQ(EvaluateString(page.view.get(), "log[0]"), "enter");
}

TEST_F(DragAndPanelTest, DroppedUrlReachesThePageAndLeavingTellsIt) {
    LoadedWebView page = OpenPage(pages.Url("/drop"), {{0, 0}, {400, 300}});
    ASSERT_TRUE(page.view);
    {
        ui::DragSession leaving({ns::PasteboardItem::WithString(ns::kPasteboardTypeURL, "http://127.0.0.1/x")});
        // Moving beyond the web view's 400 by 300 frame clears the destination, and the page logs
        // leave. Cancel then ends the drag with no drop.
        leaving.MoveTo(page.window.get(), {50, 50});
        leaving.MoveTo(page.window.get(), {500, 400});  // off the web view
        EXPECT_EQ(leaving.Destination(), nullptr);
        leaving.Cancel();
    }
    EXPECT_TRUE(WaitForScript(page.view.get(), "log.join(' ')", "enter leave"));
    ui::DragSession drop({ns::PasteboardItem::WithString(ns::kPasteboardTypeURL, "http://127.0.0.1/x")});
    // This is a new session for the same URL, so the page must again answer dragover before copy
    // is offered.
    ASSERT_TRUE(ui::RunUntil([&] { return drop.MoveTo(page.window.get(), {60, 70}) == ns::kDragOperationCopy; }, 10s));
    EXPECT_TRUE(drop.Drop());
    EXPECT_TRUE(WaitForScript(page.view.get(), "log[log.length - 1]", "drop url=http://127.0.0.1/x at 60,70"));
}

TEST_F(DragAndPanelTest, DragMessagesGoToTheTopmostViewThatTakesTheDragsTypes) {
    // Only the class defined with the extra true flag answers draggingEntered:, as the checks
    // below confirm.
    const objc::Class& taker = ui::DefineHostViewClass(HostClass("DragTakingHostView", {}, true));
    const objc::Class& plain = ui::DefineHostViewClass(HostClass("DragIgnoringHostView"));
    auto window = ui::CreateHostWindow("drags", {{30, 30}, {300, 200}});
    auto below = ui::CreateHostView(taker, {{0, 0}, {200, 200}});
    below->RegisterForDraggedTypes({"PPtrArrayPboardType"});
    // The cover is added last, so it sits on top of below's corner. Because it takes no types,
    // drags at (10,10) and (20,20) pass through it to below.
    auto cover = ui::CreateHostView(plain, {{0, 0}, {50, 50}});  // takes no type
    window->ContentView()->AddSubview(below.get());
    window->ContentView()->AddSubview(cover.get());
    // Both views are cleared so that only drag messages are counted below.
    below->ClearReceivedMessages();
    cover->ClearReceivedMessages();
    EXPECT_TRUE(below->RespondsToSelector(objc::Selector("draggingEntered:")));
    EXPECT_FALSE(cover->RespondsToSelector(objc::Selector("draggingEntered:")));

    {
        ui::DragSession drag({ns::PasteboardItem::WithString("PPtrArrayPboardType", "objects"),
                              ns::PasteboardItem::FileURL("/tmp/x")});
        EXPECT_EQ(drag.Info()->DraggingPasteboard()->AvailableTypeFromArray({"PPtrArrayPboardType"}),
                  std::optional<std::string>("PPtrArrayPboardType"));
        EXPECT_EQ(drag.MoveTo(window.get(), {10, 10}), ns::kDragOperationCopy);
        EXPECT_EQ(drag.MoveTo(window.get(), {20, 20}), ns::kDragOperationCopy);
        EXPECT_TRUE(drag.Drop());
    }
    std::vector<std::string> messages;
    for (const auto& r : below->ReceivedMessages()) messages.push_back(r.message);
    // At least six messages are expected: entered, at least one update, then the four steps of a
    // completed drop.
    ASSERT_GE(messages.size(), 6u);
    EXPECT_EQ(messages.front(), "draggingEntered:");
    const std::vector<std::string> tail(messages.end() - 4, messages.end());
    EXPECT_EQ(tail, (std::vector<std::string>{"prepareForDragOperation:", "performDragOperation:",
                                              "concludeDragOperation:", "draggingEnded:"}));
    // The types seen include "public.file-url" for the FileURL item.
    EXPECT_EQ(below->ReceivedMessages().front().types,
              (std::vector<std::string>{"PPtrArrayPboardType", "public.file-url"}));

    // A drop the destination refused: exited, then ended.
    below->ClearReceivedMessages();
    // With the operation set to none, Drop fails, and below gets exited and then ended instead of
    // the perform steps.
    below->SetDragOperation(ns::kDragOperationNone);
    ui::DragSession refused({ns::PasteboardItem::WithString("PPtrArrayPboardType", "objects")});
    refused.MoveTo(window.get(), {100, 100});
    EXPECT_FALSE(refused.Drop());
    EXPECT_EQ(below->ReceivedMessages().back().message, "draggingEnded:");
    EXPECT_EQ(below->ReceivedMessages()[below->ReceivedMessages().size() - 2].message, "draggingExited:");
    // The cover never hears of either drag.
    EXPECT_TRUE(cover->ReceivedMessages().empty());
}

TEST_F(DragAndPanelTest, FileChooserAnswersThePagesFileInput) {
    LoadedWebView page = OpenPage(pages.Url("/drop"));
    ASSERT_TRUE(page.view);
    auto delegate = ns::MakeRef<PanelDelegate>();
    page.view->SetUIDelegate(delegate.get());
    const std::string a = File("a.txt", "a");
    const std::string b = File("b.txt", "b");
    // The queued answer includes the folder. A panel that cannot choose directories keeps only a
    // and b, as the last check shows.
    ui::AnswerNextOpenPanel(true, {a, b, dir.string()});
    // A file input opens its chooser only for a user's click.
    ASSERT_TRUE(ui::PostClick(page.window.get(), {30, 32}, 0));
    // String() turns an unset chosen into text, so the comparison still works before the change
    // event fires.
    ASSERT_TRUE(WaitForScript(page.view.get(), "String(window.chosen)", "a.txt,b.txt"));
    EXPECT_TRUE(delegate->multipleAsked);
    auto record = ui::LastOpenPanel();
    ASSERT_TRUE(record);
    EXPECT_TRUE(record->allowsMultipleSelection);
    EXPECT_FALSE(record->canChooseDirectories);
    EXPECT_TRUE(record->answeredOK);
    EXPECT_EQ(record->paths, (std::vector<std::string>{a, b}));  // the folder cannot be chosen

    ui::AnswerNextOpenPanel(false);
    Evaluate(page.view.get(), "window.chosen = 'none'");
    ASSERT_TRUE(ui::PostClick(page.window.get(), {30, 32}, 0));
    // The cancelled answer is recorded first. The extra 300 ms gives any late change event time to
    // arrive before the value is checked.
    ASSERT_TRUE(ui::RunUntil([&] { return !ui::LastOpenPanel()->answeredOK; }, 10s));
    ui::RunFor(300ms);
    EXPECT_NE(EvaluateString(page.view.get(), "String(window.chosen)"), "a.txt,b.txt");
}

TEST_F(DragAndPanelTest, ScreenshotOfAHostWindowShowsThePage) {
    pages.Add("/shot", "<title>shot</title><body style='margin:0;background:#1060c0'>"
                       "<h1 style='color:white;font:bold 40px sans-serif'>Web view</h1></body>");
    LoadedWebView page = OpenPage(pages.Url("/shot"), {{40, 50}, {400, 300}});
    ASSERT_TRUE(page.view);
    ui::RunFor(500ms);
    auto shot = ui::CaptureWindow(page.window.get());
    ASSERT_TRUE(shot);
    ASSERT_EQ(shot->width, 640);
    // Pixels are row-major. The mask drops the top byte so only the colour is compared.
    auto at = [&](int x, int y) { return shot->pixels[size_t(y) * size_t(shot->width) + size_t(x)] & 0xffffff; };
    EXPECT_EQ(at(300, 300), 0x1060c0u);  // inside the web view, below the heading
    EXPECT_NE(at(10, 10), 0x1060c0u);    // the window around it
    size_t white = 0;
    // Counts white pixels in a band of the capture. More than 100 of them means the heading text
    // was drawn.
    for (int y = 50; y < 150; ++y)
        for (int x = 40; x < 440; ++x) white += at(x, y) == 0xffffff;
    EXPECT_GT(white, 100u) << "the heading's text is drawn";
    // The capture is saved as a test artifact next to the assertions.
    fs::create_directories(QVR_ARTIFACT_DIR);
    EXPECT_TRUE(ui::SavePng(*shot, std::string(QVR_ARTIFACT_DIR) + "/host-window-with-web-view.png"));
}

}  // namespace
