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

    bool CanChooseFiles() const { return canChooseFiles_; }
    void SetCanChooseFiles(bool can) { canChooseFiles_ = can; }
    bool CanChooseDirectories() const { return canChooseDirectories_; }
    void SetCanChooseDirectories(bool can) { canChooseDirectories_ = can; }
    // Chosen symbolic links are given as what they point to.
    bool ResolvesAliases() const { return resolvesAliases_; }
    void SetResolvesAliases(bool resolves) { resolvesAliases_ = resolves; }
    bool AllowsMultipleSelection() const { return allowsMultipleSelection_; }
    void SetAllowsMultipleSelection(bool allows) { allowsMultipleSelection_ = allows; }

    // Shows the panel and runs it application-modal (in the modal panel run loop
    // mode) until it is answered: OK with at least one choice, or Cancel.
    ModalResponse RunModal();
    // The choices of the last OK; empty after Cancel.
    const std::vector<URL>& URLs() const { return urls_; }

private:
    bool canChooseFiles_ = true;
    bool canChooseDirectories_ = false;
    bool resolvesAliases_ = true;
    bool allowsMultipleSelection_ = false;
    std::vector<URL> urls_;
};

}  // namespace ns
