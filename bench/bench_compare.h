#pragma once
// How every benchmark sets the shell against its anchor (the same work done
// by common tools or a plain loop over the same libraries): the two sides
// run alternately over several rounds, the one that goes first changing
// every round, so that a busy spell of the machine falls on both alike; each
// round gives one ratio shell ÷ anchor, and the ratios are reported as
// min / median / max beside each side's own spread.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

namespace bench {

// Calls shell(round) and anchor(round) for every round, alternating which
// goes first.
template <class Shell, class Anchor>
void alternate(int rounds, Shell&& shell, Anchor&& anchor) {
  for (int r = 0; r < rounds; ++r) {
    if (r % 2 == 0) {
      shell(r);
      anchor(r);
    } else {
      anchor(r);
      shell(r);
    }
  }
}

// Wall-clock seconds that `step` takes.
template <class Step>
double seconds_of(Step&& step) {
  const auto start = std::chrono::steady_clock::now();
  step();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

struct Spread {
  double min = 0;
  double median = 0;
  double max = 0;
};

// The median of an even count is the mean of the middle two.
inline Spread spread_of(std::vector<double> values) {
  Spread s;
  if (values.empty()) return s;
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  s.min = values.front();
  s.max = values.back();
  s.median = n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
  return s;
}

// One measure of both sides, a pair per round.
struct Samples {
  std::vector<double> shell;
  std::vector<double> anchor;

  void add(double shell_value, double anchor_value) {
    shell.push_back(shell_value);
    anchor.push_back(anchor_value);
  }

  // Shell ÷ anchor of each round whose anchor took anything.
  std::vector<double> ratios() const {
    std::vector<double> r;
    for (std::size_t i = 0; i < shell.size() && i < anchor.size(); ++i) {
      if (anchor[i] > 0) r.push_back(shell[i] / anchor[i]);
    }
    return r;
  }
};

// Two lines: the ratio's spread, then each side's in `unit` (values are
// multiplied by `scale` first, e.g. 1000 to show seconds as ms).
inline void print_comparison(const std::string& label, const Samples& samples, const char* shell_name,
                             const char* anchor_name, const char* unit, double scale = 1.0) {
  const Spread ratio = spread_of(samples.ratios());
  const Spread shell = spread_of(samples.shell);
  const Spread anchor = spread_of(samples.anchor);
  std::printf("%s: %s / %s = %.2fx median (min %.2fx, max %.2fx, %zu rounds)\n", label.c_str(), shell_name, anchor_name,
              ratio.median, ratio.min, ratio.max, samples.ratios().size());
  std::printf("    %s %.3f %s [%.3f..%.3f], %s %.3f %s [%.3f..%.3f] (median [min..max])\n", shell_name,
              shell.median * scale, unit, shell.min * scale, shell.max * scale, anchor_name, anchor.median * scale,
              unit, anchor.min * scale, anchor.max * scale);
}

}  // namespace bench
