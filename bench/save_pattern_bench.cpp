// Save patterns come from the store: prints how long the worst shapes take to match beside a plain
// single-"*" match measured in the same run.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "tarvel/saves/glob.hpp"

namespace {

using Clock = std::chrono::steady_clock;

// Nanoseconds per match, repeated until at least 50 ms have passed.
double per_match_ns(const std::string& pattern, const std::string& path) {
  std::size_t runs = 0;
  std::size_t hits = 0;
  const auto start = Clock::now();
  auto elapsed = Clock::duration::zero();
  do {
    hits += tarvel::saves::glob::matches(pattern, path) ? 1 : 0;
    ++runs;
    elapsed = Clock::now() - start;
  } while (elapsed < std::chrono::milliseconds(50));
  if (hits > runs) std::abort();  // keeps the calls from being dropped
  return std::chrono::duration<double, std::nano>(elapsed).count() / static_cast<double>(runs);
}

std::string repeat(std::size_t n, const std::string& part, const std::string& last) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += part + "/";
  return out + last;
}

}  // namespace

int main() {
  struct Shape {
    const char* name;
    std::string pattern;
    std::string path;
  };
  std::string star_a_b;
  while (star_a_b.size() < 1022) star_a_b += "*a";
  star_a_b += "*b";
  const std::string long_a(1024, 'a');
  const std::vector<Shape> shapes = {
      {"a/**x7/b, 100 segments", "a/" + repeat(7, "**", "b"), "a/" + repeat(98, "x", "y")},
      {"**x12/z, 33 segments", repeat(12, "**", "z"), repeat(32, "x", "y")},
      {"(**/*)x17/**/q, 33 segments", repeat(17, "**/*", "**/q"), repeat(32, "x", "y")},
      {"*a*a...*b, 1024-byte name", star_a_b, long_a},
      {"*aaa...ab, 1024-byte name", "*" + std::string(512, 'a') + "b", long_a},
      {"**/*a..*b/**/*a..*b, 33 x 1024-byte names", "**/" + star_a_b + "/**/" + star_a_b,
       repeat(32, long_a, long_a)},
  };
  const double base = per_match_ns("*.sav", "slot1.sav");
  std::printf("baseline  \"*.sav\" on \"slot1.sav\"  %.0f ns\n", base);
  for (const Shape& s : shapes) {
    const double ns = per_match_ns(s.pattern, s.path);
    std::printf("%-45s %12.0f ns  %8.0fx baseline\n", s.name, ns, ns / base);
  }
  return 0;
}
