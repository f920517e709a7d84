// Headers nearly every test program parses: compiled once into a precompiled header that
// every test program reuses (see qvx_test in cmake/rooms.cmake). Third-party and standard
// headers only, so that a change to our own headers does not rebuild it.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
