// The headers of the precompiled header that every test program shares
// (cmake/CxTests.cmake): GoogleTest, and the standard and system headers
// most test sources include (C++20's <algorithm> with its ranges the
// costliest of them), parsed once per build instead of once per test
// source. The list lives in this file rather than in the build files so
// that the compiler cache, which leaves the header CMake generates out of
// its lookup (it names the checkout), sees a change of the list.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <sstream>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
