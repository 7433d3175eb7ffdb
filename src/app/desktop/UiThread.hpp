#pragma once

#include <functional>

namespace bexil::desktop {

// Hands work to the UI thread from any thread.
using UiPost = std::function<void(std::function<void()>)>;

// Posts to the running QCoreApplication's thread; work posted after the
// application is gone is dropped.
UiPost qtUiPost();

}  // namespace bexil::desktop
