#pragma once

#include <functional>
#include <string>

namespace bexil {

// Where a piece writes its log lines: one message a call, without the time
// (the receiver stamps it). The line is taken by value, so a receiver that
// posts it to another actor moves it there.
using LogCallback = std::function<void(std::string line)>;

}  // namespace bexil
