#pragma once

#include <vector>

#include "platform/Export.h"
#include "platform/Foundation.h"

// The file open panel: a modal file chooser of the toolkit.
namespace ns {

using ModalResponse = int64_t;
constexpr ModalResponse kModalResponseCancel = 0;
constexpr ModalResponse kModalResponseOK = 1;

class PLATFORM_EXPORT OpenPanel final : public virtual Object {
public:
    static Ref<OpenPanel> Create();
    const objc::Class& GetClass() const override;

    bool CanChooseFiles() const { return canChooseFiles; }
    void SetCanChooseFiles(bool can) { canChooseFiles = can; }
    bool CanChooseDirectories() const { return canChooseDirectories; }
    void SetCanChooseDirectories(bool can) { canChooseDirectories = can; }
    // Chosen symbolic links are given as what they point to.
    bool ResolvesAliases() const { return resolvesAliases; }
    void SetResolvesAliases(bool resolves) { resolvesAliases = resolves; }
    bool AllowsMultipleSelection() const { return allowsMultipleSelection; }
    void SetAllowsMultipleSelection(bool allows) { allowsMultipleSelection = allows; }

    // Shows the panel and runs it application-modal (in the modal panel run loop
    // mode) until it is answered: OK with at least one choice, or Cancel.
    ModalResponse RunModal();
    // The choices of the last OK; empty after Cancel.
    const std::vector<URL>& URLs() const { return urls; }

private:
    bool canChooseFiles = true;
    bool canChooseDirectories = false;
    bool resolvesAliases = true;
    bool allowsMultipleSelection = false;
    std::vector<URL> urls;
};

}  // namespace ns
