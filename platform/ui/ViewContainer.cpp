// The toolkit container of one framework window: it paints the host views' colours
// and places the widget of every view that has one (the web views) at that view's
// frame in the window, stacked in the order of the view tree.
#include <algorithm>
#include <vector>

#include "platform/UiControl.h"
#include "platform/ui/Toolkit.h"

namespace {

struct ViewBox {
    // Must be the first member so GObject and GTK casts between ViewBox and its parent types work.
    GtkContainer parent;
    GList* children;     // GtkWidget*, in stacking order (bottom first)
    ns::Window* window;  // not owned; null once the window is closing
};

struct ViewBoxClass {
    GtkContainerClass parent_class;
};

// Generates view_box_get_type and view_box_parent_class, and expects view_box_class_init and
// view_box_init.
G_DEFINE_TYPE(ViewBox, view_box, GTK_TYPE_CONTAINER)

constexpr const char* kViewKey = "qvr-ns-view";

// An unchecked cast. Callers pass widgets made by CreateViewContainer.
ViewBox* AsBox(gpointer widget) {
    return reinterpret_cast<ViewBox*>(widget);
}

// Every view of the window's tree, parents before children and lower siblings first:
// the order in which they are drawn.
void CollectViews(ns::View* view, std::vector<ns::View*>& out) {
    if (view == nullptr) return;
    out.push_back(view);
    // Subviews throws under the examination fault, which stops the collection at that view.
    for (const ns::Ref<ns::View>& sub : view->Subviews()) CollectViews(sub.get(), out);
}

std::vector<ns::View*> PaintOrder(ViewBox* box) {
    std::vector<ns::View*> views;
    // Empty once ContainerDetachWindow has cleared the window, so nothing is placed or painted
    // while the window closes.
    if (box->window == nullptr) return views;
    try {
        CollectViews(box->window->ContentView(), views);
    } catch (const ns::Exception&) {
        // A view under the examination fault: what comes after it is not painted.
    }
    return views;
}

// Creates the container's own child GdkWindow at its allocation, taking exposure, pointer, key and
// focus events. It registers that window so GTK delivers those events to this widget.
void ViewBoxRealize(GtkWidget* widget) {
    GtkAllocation allocation;
    gtk_widget_get_allocation(widget, &allocation);
    GdkWindowAttr attributes = {};
    attributes.window_type = GDK_WINDOW_CHILD;
    attributes.x = allocation.x;
    attributes.y = allocation.y;
    attributes.width = allocation.width;
    attributes.height = allocation.height;
    attributes.wclass = GDK_INPUT_OUTPUT;
    attributes.visual = gtk_widget_get_visual(widget);
    attributes.event_mask = gtk_widget_get_events(widget) | GDK_EXPOSURE_MASK | GDK_BUTTON_PRESS_MASK |
                            GDK_BUTTON_RELEASE_MASK | GDK_KEY_PRESS_MASK | GDK_KEY_RELEASE_MASK |
                            GDK_POINTER_MOTION_MASK | GDK_FOCUS_CHANGE_MASK;
    GdkWindow* window = gdk_window_new(gtk_widget_get_parent_window(widget), &attributes,
                                       GDK_WA_X | GDK_WA_Y | GDK_WA_VISUAL);
    gtk_widget_register_window(widget, window);
    gtk_widget_set_window(widget, window);
    gtk_widget_set_realized(widget, TRUE);
}

void ViewBoxPreferredSize(GtkWidget*, gint* minimum, gint* natural) {
    // The window's frame decides its size, never its contents.
    *minimum = 0;
    *natural = 0;
}

// Resizes its own GdkWindow, sorts the children into paint order, then places each shown child at
// its view's frame in the window.
void ViewBoxSizeAllocate(GtkWidget* widget, GtkAllocation* allocation) {
    gtk_widget_set_allocation(widget, allocation);
    if (gtk_widget_get_realized(widget))
        gdk_window_move_resize(gtk_widget_get_window(widget), allocation->x, allocation->y, allocation->width,
                               allocation->height);
    ViewBox* box = AsBox(widget);
    std::vector<ns::View*> order = PaintOrder(box);
    // A child's rank is its view's index in paint order. A child with no view, or whose view is
    // outside the tree, ranks after all of them: with three views in order, its rank is 3.
    auto rank = [&](GtkWidget* child) {
        auto* view = static_cast<ns::View*>(g_object_get_data(G_OBJECT(child), kViewKey));
        auto it = std::find(order.begin(), order.end(), view);
        return it == order.end() ? order.size() : size_t(it - order.begin());
    };
    // The comparison lambda cannot capture, so the rank closure travels through the sort's data
    // pointer. g_list_sort_with_data is stable, so children with equal ranks keep their order.
    box->children = g_list_sort_with_data(
        box->children,
        [](gconstpointer a, gconstpointer b, gpointer data) -> gint {
            auto& rankOf = *static_cast<decltype(rank)*>(data);
            const size_t ra = rankOf(GTK_WIDGET(const_cast<gpointer>(a)));
            const size_t rb = rankOf(GTK_WIDGET(const_cast<gpointer>(b)));
            return ra < rb ? -1 : ra > rb ? 1 : 0;
        },
        &rank);
    for (GList* item = box->children; item != nullptr; item = item->next) {
        GtkWidget* child = GTK_WIDGET(item->data);
        auto* view = static_cast<ns::View*>(g_object_get_data(G_OBJECT(child), kViewKey));
        // A child that is not shown stays parented but is neither mapped nor drawn.
        const bool shown = view != nullptr && rank(child) < order.size() && !view->IsHiddenOrHasHiddenAncestor();
        gtk_widget_set_child_visible(child, shown);
        if (!shown) continue;
        const cg::Rect rect = view->FrameInWindow();
        // Truncates to whole pixels and keeps both sides at least 1: a 0.6 × 0 frame becomes 1 ×
        // 1.
        GtkAllocation place = {static_cast<int>(rect.origin.x), static_cast<int>(rect.origin.y),
                               std::max(1, static_cast<int>(rect.size.width)),
                               std::max(1, static_cast<int>(rect.size.height))};
        GtkRequisition ignored;
        // Requested before allocating, as GTK expects. The result is not used.
        gtk_widget_get_preferred_size(child, &ignored, nullptr);
        gtk_widget_size_allocate(child, &place);
        // Raising in paint order puts the windows of later views on top, matching the tree's
        // stacking.
        if (GdkWindow* own = gtk_widget_get_window(child); own && gtk_widget_get_has_window(child)) gdk_window_raise(own);
    }
}

gboolean ViewBoxDraw(GtkWidget* widget, cairo_t* cr) {
    ViewBox* box = AsBox(widget);
    // Paints a light grey ground, then each visible host view's background colour in paint order,
    // before the parent class draws the children over it.
    cairo_set_source_rgb(cr, 0.93, 0.93, 0.93);
    cairo_paint(cr);
    for (ns::View* view : PaintOrder(box)) {
        auto* host = dynamic_cast<ui::HostView*>(view);
        if (host == nullptr || !host->BackgroundColor() || view->IsHiddenOrHasHiddenAncestor()) continue;
        const ns::Color& c = *host->BackgroundColor();
        const cg::Rect r = view->FrameInWindow();
        cairo_set_source_rgba(cr, c.red, c.green, c.blue, c.alpha);
        cairo_rectangle(cr, r.origin.x, r.origin.y, r.size.width, r.size.height);
        cairo_fill(cr);
    }
    return GTK_WIDGET_CLASS(view_box_parent_class)->draw(widget, cr);
}

void ViewBoxAdd(GtkContainer* container, GtkWidget* child) {
    ViewBox* box = AsBox(container);
    // An appended child stays at the end until the next allocation sorts the list.
    box->children = g_list_append(box->children, child);
    gtk_widget_set_parent(child, GTK_WIDGET(container));
    gtk_widget_queue_resize(GTK_WIDGET(container));
}

void ViewBoxRemove(GtkContainer* container, GtkWidget* child) {
    ViewBox* box = AsBox(container);
    GList* item = g_list_find(box->children, child);
    if (item == nullptr) return;
    box->children = g_list_delete_link(box->children, item);
    gtk_widget_unparent(child);
    gtk_widget_queue_resize(GTK_WIDGET(container));
}

void ViewBoxForall(GtkContainer* container, gboolean, GtkCallback callback, gpointer data) {
    // Iterates over a copy, so a callback can remove children without breaking the walk.
    GList* copy = g_list_copy(AsBox(container)->children);
    for (GList* item = copy; item != nullptr; item = item->next) callback(GTK_WIDGET(item->data), data);
    g_list_free(copy);
}

void view_box_class_init(ViewBoxClass* cls) {
    GtkWidgetClass* widget = GTK_WIDGET_CLASS(cls);
    widget->realize = ViewBoxRealize;
    widget->get_preferred_width = ViewBoxPreferredSize;
    widget->get_preferred_height = ViewBoxPreferredSize;
    widget->size_allocate = ViewBoxSizeAllocate;
    widget->draw = ViewBoxDraw;
    GtkContainerClass* container = GTK_CONTAINER_CLASS(cls);
    container->add = ViewBoxAdd;
    container->remove = ViewBoxRemove;
    container->forall = ViewBoxForall;
}

void view_box_init(ViewBox* box) {
    box->children = nullptr;
    box->window = nullptr;
    // The container has its own GdkWindow, which ViewBoxRealize creates.
    gtk_widget_set_has_window(GTK_WIDGET(box), TRUE);
    gtk_widget_set_can_focus(GTK_WIDGET(box), TRUE);
}

}  // namespace

namespace ui::internal {

GtkWidget* CreateViewContainer(ns::Window* window) {
    auto* box = static_cast<ViewBox*>(g_object_new(view_box_get_type(), nullptr));
    // Not owned. ContainerDetachWindow clears it when the window closes.
    box->window = window;
    return GTK_WIDGET(box);
}

void ContainerDetachWindow(GtkWidget* container) {
    AsBox(container)->window = nullptr;
}

void ContainerAdd(GtkWidget* container, GtkWidget* child) {
    // Does nothing if the widget is already a child here, so moveToWindow can re-add it without
    // error.
    if (gtk_widget_get_parent(child) == container) return;
    gtk_container_add(GTK_CONTAINER(container), child);
}

void ContainerRemove(GtkWidget* container, GtkWidget* child) {
    if (gtk_widget_get_parent(child) != container) return;
    gtk_container_remove(GTK_CONTAINER(container), child);
}

// Queues a new allocation, which re-places the widgets, and a redraw of the background colours.
void ContainerRelayout(GtkWidget* container) {
    gtk_widget_queue_resize(container);
    gtk_widget_queue_draw(container);
}

void SetWidgetView(GtkWidget* widget, ns::View* view) {
    // Stored as plain data, with no reference taken. A null view hides the child at the next
    // allocation.
    g_object_set_data(G_OBJECT(widget), kViewKey, view);
}

}  // namespace ui::internal
