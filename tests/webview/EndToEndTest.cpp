/*
 * Drives the plug-in through one whole session in a fake editor. Two web views are created, one
 * under the editor's scene object and one found by window title. The session scripts the page,
 * pastes with Command+V, drops a file onto the page and an editor object onto the scene, and
 * checks the window's pixels. It then opens the inspector, hides and shows the view, and destroys
 * everything. The page keeps a log of drag events, read back through scripts, so each step can be
 * checked from inside the page as well as through the host's views.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "tests/webview/SollanceTestSupport.h"

namespace {

using namespace sollancetest;
namespace fs = std::filesystem;

// The blue background and white heading are what the pixel checks look for. The log records
// "enter" on dragenter and "drop name=text" for each dropped file.
constexpr const char* kEditorPage = R"(<title>Scene notes</title>
<style>
  html, body { margin: 0; height: 100%; background: #1060c0; color: white; font: 16px sans-serif; }
  h1 { margin: 0; padding: 16px 20px 8px; font-size: 32px; }
  #field { position: absolute; left: 20px; top: 80px; width: 300px; height: 40px; }
</style>
<h1>Scene notes</h1>
<input id="field">
<p id="status" style="position:absolute;left:20px;top:130px">waiting</p>
<p id="dropped" style="position:absolute;left:20px;top:170px"></p>
<script>
  window.log = [];
  document.addEventListener('dragenter', () => log.push('enter'));
  document.addEventListener('dragover', e => e.preventDefault());
  document.addEventListener('drop', async e => {
    e.preventDefault();
    for (const f of e.dataTransfer.files) log.push('drop ' + f.name + '=' + await f.text());
    document.getElementById('dropped').textContent = log[log.length - 1];
  });
</script>)";

class EndToEndTest : public SollanceTest {};

TEST_F(EndToEndTest, AnEditorShowsAPageScriptsItPastesDropsInspectsAndClosesIt) {
    pages.Add("/notes", kEditorPage);
    pages.Add("/preview", "<title>Preview</title><body style='background:#208040'>preview</body>");
    FakeEditor editor = OpenEditor("Zorvan Editor", {{40, 40}, {800, 500}});
    auto floating = ui::CreateHostWindow("Asset Preview", {{860, 40}, {320, 240}});
    // A render view in the floating window gives the by-title creation a parent; the superview
    // check below relies on it.
    auto preview = AddHostView(floating->ContentView(), Classes().renderView, {{0, 0}, {320, 240}}, GuiObject(2));

    // By the editor's view object, and by window title.
    void* notes = CreateIn(editor, pages.Url("/notes"), {{0, 0}, {560, 440}});
    void* byTitle = Track(plugin.WebView_CreateByWindowTitle("Asset Preview", pages.Url("/preview").c_str(), 0, 0,
                                                             320, 240));
    ASSERT_TRUE(notes && byTitle);
    ASSERT_TRUE(WaitForPage(notes, pages.Url("/notes")));
    ASSERT_TRUE(WaitForPage(byTitle, pages.Url("/preview")));
    EXPECT_TRUE(plugin.WebView_HasValidContent(notes));
    EXPECT_TRUE(plugin.WebView_HasValidContent(byTitle));
    EXPECT_EQ(WebViewOf(byTitle)->Superview(), preview.get());
    wk::WebView* view = WebViewOf(notes);
    // The gateway sits over the notes view and sends the editor's own drag types to the scene
    // object.
    void* gateway = TrackGateway(plugin.InstallZorvanDragGateway(notes, editor.sceneObject));
    ASSERT_NE(gateway, nullptr);

    // A script changes the page; the change is read back.
    plugin.WebView_ExecuteJavaScript(notes, "document.getElementById('status').textContent = 'set by the editor'");
    EXPECT_TRUE(WaitForScript(view, "document.getElementById('status').textContent", "set by the editor"));

    // Command+V pastes the clipboard into the field the person clicked.
    ui::SetClipboardText("pasted from the editor");
    ASSERT_TRUE(ui::PostClick(editor.window.get(), {100, 110}));
    ASSERT_TRUE(WaitForScript(view, "document.activeElement.id", "field"));
    ASSERT_TRUE(ui::PostKey(editor.window.get(), "v", ns::kEventModifierFlagCommand));
    EXPECT_TRUE(WaitForScript(view, "document.getElementById('field').value", "pasted from the editor"));

    // A file dropped on the page reaches it; the editor's own objects reach the scene.
    const std::string path = (fs::temp_directory_path() / ("scene-notes-" + std::to_string(getpid()) + ".txt")).string();
    std::ofstream(path) << "notes from a file";
    {
        ui::DragSession drag({ns::PasteboardItem::FileURL(path)});
        // Two moves let the page see dragenter and dragover before the drop.
        drag.MoveTo(editor.window.get(), {200, 300});
        drag.MoveTo(editor.window.get(), {210, 300});
        EXPECT_TRUE(drag.Drop());
    }
    // The log should hold one enter and one drop carrying the file's name and text.
    EXPECT_TRUE(WaitForScript(view, "log.join('|')", "enter|drop " + fs::path(path).filename().string() +
                                                          "=notes from a file"));
    fs::remove(path);
    // Old messages are cleared so the first message checked comes from the next drag.
    editor.sceneView->ClearReceivedMessages();
    {
        // An item of the editor's own pasteboard type goes to the scene view. Its first message is
        // draggingEntered: with only that type.
        ui::DragSession drag({ns::PasteboardItem::WithString("PPtrArrayPboardType", "prefab")});
        drag.MoveTo(editor.window.get(), {200, 300});
        EXPECT_TRUE(drag.Drop());
    }
    ASSERT_FALSE(editor.sceneView->ReceivedMessages().empty());
    EXPECT_EQ(editor.sceneView->ReceivedMessages().front().message, "draggingEntered:");
    EXPECT_EQ(editor.sceneView->ReceivedMessages().front().types, std::vector<std::string>{"PPtrArrayPboardType"});
    // After a pause the log still holds the two entries from the file drop, so the page never saw
    // the object drag.
    ui::RunFor(200ms);
    EXPECT_EQ(EvaluateString(view, "String(log.length)"), "2") << "the page saw nothing of it";

    // What the editor window shows: the page inside the scene view.
    ui::RunFor(500ms);
    auto shot = ui::CaptureWindow(editor.window.get());
    ASSERT_TRUE(shot);
    // Pixels are stored row by row, so (x,y) reads pixels[y*width+x]. The mask keeps the low 24
    // bits so colours compare as 0xRRGGBB.
    auto at = [&](int x, int y) { return shot->pixels[size_t(y) * size_t(shot->width) + size_t(x)] & 0xffffffu; };
    EXPECT_EQ(at(400, 400), 0x1060c0u) << "the page's background, under the gateway";
    EXPECT_NE(at(700, 100), 0x1060c0u) << "the editor's own view beside it";
    // Counting pure white pixels in the band of rows 10..59 and columns 10..299, where the heading
    // is drawn, shows text was rendered.
    size_t white = 0;
    for (int y = 10; y < 60; ++y)
        for (int x = 10; x < 300; ++x) white += at(x, y) == 0xffffffu;
    EXPECT_GT(white, 100u) << "the heading is drawn";
    fs::create_directories(QVR_ARTIFACT_DIR);
    EXPECT_TRUE(ui::SavePng(*shot, std::string(QVR_ARTIFACT_DIR) + "/sollance-editor-window.png"));

    // The inspector, hiding and showing.
    plugin.WebView_ShowInspector(notes);
    auto* inspector = dynamic_cast<wk::Inspector*>(view->ValueForKey("inspector"));
    ASSERT_NE(inspector, nullptr);
    EXPECT_TRUE(ui::RunUntil([&] { return inspector->IsVisible(); }, 20s));
    // While hidden the view reports no valid content; showing it again restores that.
    plugin.WebView_SetHidden(notes, true);
    EXPECT_FALSE(plugin.WebView_HasValidContent(notes));
    plugin.WebView_SetHidden(notes, false);
    EXPECT_TRUE(plugin.WebView_HasValidContent(notes));

    // Closed again: nothing of the plug-in is left in the editor's views.
    Uninstall(gateway);
    plugin.WebView_Destroy(notes);
    plugin.WebView_Destroy(byTitle);
    EXPECT_FALSE(plugin.WebView_ValidateHandle(notes));
    EXPECT_FALSE(plugin.WebView_ValidateHandle(byTitle));
    EXPECT_TRUE(editor.sceneView->Subviews().empty());
    EXPECT_TRUE(preview->Subviews().empty());
}

}  // namespace
