/*
 * Opens libQivara and fills each QivaraApi pointer with the symbol named "QVR_" plus the export's
 * name; failures are recorded rather than thrown, and the handle is not closed.
 */
#include "tools/host/QivaraLibrary.h"

#include <dlfcn.h>

#include <type_traits>

namespace qvrhost {

const char* QivaraLibrary::BuildPath() { return QVR_LIBRARY_PATH; }

QivaraLibrary::QivaraLibrary(const std::string& path) {
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        const char* reason = dlerror();
        error = reason ? reason : "dlopen failed";
        return;
    }
    // A lookup that comes back null leaves that pointer null and adds its name to the missing
    // list.
    auto bind = [&](auto& slot, const char* name) {
        slot = reinterpret_cast<std::remove_reference_t<decltype(slot)>>(dlsym(handle, name));
        if (slot == nullptr) missing.emplace_back(name);
    };
#define QVR_BIND(name) bind(api.name, "QVR_" #name);
    QVR_FOR_EACH_EXPORT(QVR_BIND)
#undef QVR_BIND
}

}  // namespace qvrhost
