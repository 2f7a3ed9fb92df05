#include "server/simulation_lock.h"

#include <array>
#include <cstdlib>
#include <functional>
#include <string>

namespace server {
namespace {

// A fixed set of locks, chosen by the id: ids that collide merely wait for
// each other, and a holder never takes a second lock, so nothing deadlocks.
constexpr size_t kStripes = 64;
std::array<std::mutex, kStripes> stripes;

// The integer an id text compares equal to in the store, or the text itself
// when it is no number (such texts name no row anyway).
std::string lockKey(std::string_view idStr) {
  std::string text(idStr);
  while (!text.empty() && text.front() == ' ') text.erase(0, 1);
  while (!text.empty() && text.back() == ' ') text.pop_back();
  char* end = nullptr;
  double value = std::strtod(text.c_str(), &end);
  bool numeric = !text.empty() && end == text.c_str() + text.size() && value == double(int64_t(value));
  return numeric ? std::to_string(int64_t(value)) : "text:" + text;
}

}  // namespace

std::unique_lock<std::mutex> lockSimulation(std::string_view idStr) {
  size_t stripe = std::hash<std::string>{}(lockKey(idStr)) % kStripes;
  return std::unique_lock(stripes[stripe]);
}

}  // namespace server
