#pragma once

#include <boost/asio/any_io_executor.hpp>

#include "app/desktop/UpdateChecker.hpp"
#include "platform/HttpClient.hpp"

namespace bexil::desktop {

// Sends requests through `http` on `executor` and hands each answer (nothing
// when none came) to the UI thread.
UpdateChecker::Fetch makeHttpFetch(HttpClient& http, boost::asio::any_io_executor executor, UiPost post);

}  // namespace bexil::desktop
