#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/Export.h"
#include "platform/Foundation.h"
#include "platform/Geometry.h"

// Pasteboards of drags and what a dragging destination is told about a drag.
namespace ns {

class Window;

using PasteboardType = std::string;
PLATFORM_EXPORT extern const PasteboardType kPasteboardTypeFileURL;  // "public.file-url"
PLATFORM_EXPORT extern const PasteboardType kPasteboardTypeURL;      // "public.url"
PLATFORM_EXPORT extern const PasteboardType kPasteboardTypeString;   // "public.utf8-plain-text"
// The legacy list of file names: its value is the paths, one per line.
PLATFORM_EXPORT extern const PasteboardType kFilenamesPboardType;  // "NSFilenamesPboardType"

// One item: a value per type, as text (file URLs and URLs as their text).
struct PasteboardItem {
    std::vector<std::pair<PasteboardType, std::string>> values;

    PLATFORM_EXPORT static PasteboardItem FileURL(const std::string& path);
    PLATFORM_EXPORT static PasteboardItem WithString(const PasteboardType& type, const std::string& value);
    PLATFORM_EXPORT std::optional<std::string> StringForType(const PasteboardType& type) const;
};

class PLATFORM_EXPORT Pasteboard final : public virtual Object {
public:
    explicit Pasteboard(std::vector<PasteboardItem> newItems) : items(std::move(newItems)) {}
    // Every type of the items, in the order they first appear.
    std::vector<PasteboardType> Types() const;
    // The first type of the list that the pasteboard has.
    std::optional<PasteboardType> AvailableTypeFromArray(const std::vector<PasteboardType>& types) const;
    // The value of the first item that has the type.
    std::optional<std::string> StringForType(const PasteboardType& type) const;
    const std::vector<PasteboardItem>& PasteboardItems() const { return items; }
    const objc::Class& GetClass() const override;

private:
    std::vector<PasteboardItem> items;
};

using DragOperation = uint64_t;
constexpr DragOperation kDragOperationNone = 0;
constexpr DragOperation kDragOperationCopy = 1;
constexpr DragOperation kDragOperationLink = 2;
constexpr DragOperation kDragOperationGeneric = 4;
constexpr DragOperation kDragOperationPrivate = 8;
constexpr DragOperation kDragOperationMove = 16;
constexpr DragOperation kDragOperationDelete = 32;
constexpr DragOperation kDragOperationEvery = ~DragOperation(0);

// What a dragging destination is told about the drag under way.
class PLATFORM_EXPORT DraggingInfo final : public virtual Object {
public:
    DraggingInfo(Ref<Pasteboard> pasteboard, DragOperation sourceMask, int64_t sequenceNumber);
    Pasteboard* DraggingPasteboard() const { return pasteboard.get(); }
    // In the destination window's coordinates (origin top left).
    cg::Point DraggingLocation() const { return location; }
    DragOperation DraggingSourceOperationMask() const { return sourceMask; }
    // Null when the drag is over no framework window.
    Window* DraggingDestinationWindow() const;
    int64_t DraggingSequenceNumber() const { return sequenceNumber; }
    const objc::Class& GetClass() const override;

    // For the platform's dragging session.
    void MoveTo(Window* window, cg::Point location);

private:
    Ref<Pasteboard> pasteboard;
    DragOperation sourceMask;
    int64_t sequenceNumber;
    Weak<Window> window;
    cg::Point location;
};

}  // namespace ns
