#pragma once

#include <string>

#include "platform/Foundation.h"

namespace objc::internal {

// Makes a framework message available to ClassBuilder::AddFrameworkMethod; the first
// definition of a selector stands.
void DefineFrameworkMethod(const std::string& selector, Imp imp);

}  // namespace objc::internal
