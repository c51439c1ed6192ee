#pragma once
// Figures of the benchmarks. Both sides run in every round, in alternating order, so that a slow
// spell of the machine falls on both; the headline is the median of the rounds with its spread
// (lowest and highest round), and a ratio is the median of the ratios of each round.
#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <string>
#include <vector>

namespace bench {

struct Spread {
  double median = 0, low = 0, high = 0;
  size_t rounds = 0;
};

inline Spread Summarise(std::vector<double> v) {
  Spread s;
  if (v.empty()) return s;
  std::sort(v.begin(), v.end());
  size_t n = v.size();
  s.median = n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
  s.low = v.front();
  s.high = v.back();
  s.rounds = n;
  return s;
}

// a[i] / b[i] of each round.
inline Spread RatioPerRound(const std::vector<double>& a, const std::vector<double>& b) {
  std::vector<double> r;
  for (size_t i = 0; i < a.size() && i < b.size(); ++i) {
    if (b[i] != 0) r.push_back(a[i] / b[i]);
  }
  return Summarise(std::move(r));
}

// "12.34 (11.90-13.02)" with the given precision.
inline std::string Text(const Spread& s, int precision = 2) {
  char buf[96];
  std::snprintf(buf, sizeof buf, "%.*f (%.*f-%.*f)", precision, s.median, precision, s.low, precision, s.high);
  return buf;
}

// Whether side A goes first in this round: alternates, so neither side always runs first.
inline bool AFirst(int round) { return round % 2 == 0; }

}  // namespace bench
