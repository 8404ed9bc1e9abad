#pragma once

#include <functional>

// Starts a copy of fn as a background task and returns at once; nobody joins it. An exception
// escaping fn is logged and ends only that task. Returns 0, or an errno when it could not start.
int run_in_bthread(std::function<void()> fn);
