// Small helpers shared by the benchmarks that page followers from the mock of Twitch.
#pragma once

#include <chrono>
#include <string>

namespace of::bench {

// One legacy follows record, numbered so that every record of a long list differs.
inline std::string follower(int i) {
  std::string n = std::to_string(i);
  return R"({"from_id":")" + n + R"(","from_login":"viewer_)" + n + R"(","from_name":"Viewer_)" +
         n + R"(","to_id":"1234","to_login":"streamer","to_name":"Streamer",)" +
         R"("followed_at":"2021-03-10T18:30:07Z"})";
}

inline double seconds(std::chrono::steady_clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

}  // namespace of::bench
