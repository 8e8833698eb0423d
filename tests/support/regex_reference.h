// A slow, plainly written reference for the expression matcher, and a
// generator of random expressions with their meaning for it. The reference
// holds the whole text in one piece and tries every combination of counts,
// so that the block-by-block matcher can be checked against it on random
// expressions and texts.
#pragma once

#include <cstdint>
#include <cstring>
#include <ostream>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "core/settings.h"

namespace kvtest {

struct Found {
  long start;
  long length;
  bool operator==(const Found&) const = default;
};

inline std::ostream& operator<<(std::ostream& os, const Found& f) {
  return os << f.start << "+" << f.length;
}

struct Mode {
  bool maximal = false;
  bool caseSensitive = false;
};

// ---------------------------------------------------------------------------
// The reference: the dialect's meaning written out plainly over a whole text
// held in one piece. An expression is a list of items; at one start, minimal
// mode tries every combination of counts in order (the first item's count
// slowest, each count from its minimum upwards) and reports each combination
// that reaches further than every one before it; maximal mode lets every
// item take all it can once, and the next search begins after the first
// non-empty part.

struct RefItem {
  enum Kind { kChar, kRun, kSet } kind;
  std::string bytes;  // the character, or the run's bytes
  kv::ByteSet set;
  int min = 1;
  int max = 1;
  bool leading = false;
  bool possessive = false;
};

struct RefExpr {
  std::vector<RefItem> items;
  bool lineStart = false;
  bool lineEnd = false;
};

class Reference {
 public:
  Reference(const RefExpr& e, const std::string& text, Mode mode) : e_(e), t_(text), mode_(mode) {}

  // Trying every combination of counts is exponential in the items: a
  // fuzzer's expression such as ''*''*''*''* over a long text takes hours.
  // With a limit set, run() gives up after that many steps of the
  // enumeration (gaveUp() then tells, and what it returned means nothing).
  void limitSteps(long steps) { stepsLeft_ = steps; }
  bool gaveUp() const { return gaveUp_; }

  std::vector<Found> run() {
    std::vector<Found> out;
    const long n = long(t_.size());
    long s = 0;
    while (s < n && !gaveUp_) {
      if (e_.lineStart && s > 0 && t_[size_t(s - 1)] != '\n') {
        ++s;
        continue;
      }
      if (mode_.maximal) {
        std::vector<long> parts;
        long end = greedy(s, parts);
        if (end < 0) {
          ++s;
          continue;
        }
        out.push_back({s, end - s});
        long step = 1;
        for (long p : parts) {
          if (p) {
            step = p;
            break;
          }
        }
        s += step;
        continue;
      }
      long best = -1;
      enumerate(0, s, [&](long end) {
        if (end - s > best) {
          best = end - s;
          out.push_back({s, best});
        }
        return false;
      });
      ++s;
    }
    return out;
  }

  // The same search with every match replaced by `replacement` as soon as
  // it is found; `changed` gets the text afterwards. A replaced match of
  // some length sends the search on after it; a replaced empty match lets
  // the search go on at its start for a longer one, in minimal mode, or
  // one byte further, in maximal mode. The text before a start is the text
  // as changed so far, so after a replaced empty match "^" looks at the
  // replacement's last byte, and so does an item's leading context.
  std::vector<Found> runReplacing(const std::string& replacement, std::string* changed) {
    std::vector<Found> out;
    std::string text;  // the changed text up to `copied`
    long& copied = copied_;
    copied = 0;
    changed_ = &text;
    const long n = long(t_.size());
    auto lineStartHolds = [&](long s) {
      if (!e_.lineStart) return true;
      if (s > copied) return t_[size_t(s - 1)] == '\n';
      return text.empty() || text.back() == '\n';
    };
    auto replace = [&](long s, long length) {
      out.push_back({s, length});
      text.append(t_, size_t(copied), size_t(s - copied));
      text += replacement;
      copied = s + length;
    };
    long s = 0;
    while (s < n) {
      if (!lineStartHolds(s)) {
        ++s;
        continue;
      }
      if (mode_.maximal) {
        std::vector<long> parts;
        long end = greedy(s, parts);
        if (end < 0) {
          ++s;
          continue;
        }
        replace(s, end - s);
        s = end > s ? end : s + 1;
        continue;
      }
      long best = -1;
      long next = s + 1;
      enumerate(0, s, [&](long end) {
        if (end - s <= best) return false;
        best = end - s;
        replace(s, best);
        if (best > 0) {
          next = end;
          return true;
        }
        return !lineStartHolds(s);
      });
      s = next;
    }
    text.append(t_, size_t(copied), std::string::npos);
    *changed = text;
    changed_ = nullptr;
    return out;
  }

 private:
  bool one(const RefItem& it, long at) const {
    const long n = long(t_.size());
    if (it.kind == RefItem::kRun) {
      if (at + long(it.bytes.size()) > n) return false;
      for (size_t i = 0; i < it.bytes.size(); ++i) {
        if (fold(uint8_t(t_[size_t(at) + i])) != fold(uint8_t(it.bytes[i]))) return false;
      }
      return true;
    }
    if (at >= n) return false;
    uint8_t c = uint8_t(t_[size_t(at)]);
    if (it.kind == RefItem::kChar) return fold(c) == fold(uint8_t(it.bytes[0]));
    if (e_.lineEnd && (c == '\n' || c == '\r')) return false;
    return kv::setHas(it.set, c);
  }
  long width(const RefItem& it) const {
    return it.kind == RefItem::kRun ? long(it.bytes.size()) : 1;
  }
  uint8_t fold(uint8_t c) const {
    return !mode_.caseSensitive && c >= 'A' && c <= 'Z' ? uint8_t(c + 32) : c;
  }
  // Whether the text just before `at` is one repetition of the item: the
  // text as changed so far when a replacing run has set changed_.
  bool before(const RefItem& it, long at) const {
    const long w = width(it);
    if (!changed_ || at - w >= copied_) return at - w >= 0 && one(it, at - w);
    // The bytes before copied_ are the end of the changed text.
    std::string bytes;
    for (long i = at - w; i < at; ++i) {
      if (i >= copied_) {
        bytes += t_[size_t(i)];
        continue;
      }
      const long back = copied_ - i;
      if (back > long(changed_->size())) return false;
      bytes += (*changed_)[changed_->size() - size_t(back)];
    }
    if (it.kind == RefItem::kRun) {
      for (size_t i = 0; i < it.bytes.size(); ++i) {
        if (fold(uint8_t(bytes[i])) != fold(uint8_t(it.bytes[i]))) return false;
      }
      return true;
    }
    const uint8_t c = uint8_t(bytes[0]);
    if (it.kind == RefItem::kChar) return fold(c) == fold(uint8_t(it.bytes[0]));
    if (e_.lineEnd && (c == '\n' || c == '\r')) return false;
    return kv::setHas(it.set, c);
  }
  bool endOk(long at) const {
    if (!e_.lineEnd) return true;
    const long n = long(t_.size());
    if (at == n) return true;
    if (t_[size_t(at)] == '\n') return true;
    return t_[size_t(at)] == '\r' && at + 1 < n && t_[size_t(at + 1)] == '\n';
  }
  // Repetitions on offer at `at`, at most `cap`.
  int offered(const RefItem& it, long at, int cap) const {
    int k = 0;
    while (k < cap && one(it, at + k * width(it))) ++k;
    return k;
  }

  // Calls yield(end) for every combination of counts in order, until it
  // returns true; returns whether it did. Every leading context holds for
  // each combination as it is reached: a replaced empty match may have
  // changed the text before the start since the items tested it.
  template <typename F>
  bool enumerate(size_t j, long at, F&& yield) {
    if (gaveUp_) return true;
    if (stepsLeft_ > 0 && --stepsLeft_ == 0) {
      gaveUp_ = true;
      return true;
    }
    if (j == e_.items.size()) {
      for (const auto& [item, place] : leading_) {
        if (before(*item, place)) return false;
      }
      return endOk(at) && yield(at);
    }
    const RefItem& it = e_.items[j];
    if (it.leading && before(it, at)) return false;
    if (it.leading) leading_.push_back({&it, at});
    bool stop = false;
    if (it.possessive) {
      int k = offered(it, at, it.max + 1);
      stop = k >= it.min && k <= it.max && enumerate(j + 1, at + k * width(it), yield);
    } else {
      int k = offered(it, at, it.max);
      for (int c = it.min; c <= k && !stop; ++c) stop = enumerate(j + 1, at + c * width(it), yield);
    }
    if (it.leading) leading_.pop_back();
    return stop;
  }

  long greedy(long at, std::vector<long>& parts) {
    for (const RefItem& it : e_.items) {
      if (it.leading && before(it, at)) return -1;
      int cap = it.possessive ? it.max + 1 : it.max;
      int k = offered(it, at, cap);
      if (k < it.min || k > it.max) return -1;
      parts.push_back(k * width(it));
      at += k * width(it);
    }
    return endOk(at) ? at : -1;
  }

  const RefExpr& e_;
  const std::string& t_;
  Mode mode_;
  // While a replacing run goes on: the changed text up to copied_.
  const std::string* changed_ = nullptr;
  long copied_ = 0;
  std::vector<std::pair<const RefItem*, long>> leading_;  // on the way to a combination
  long stepsLeft_ = 0;                                    // 0: no limit
  bool gaveUp_ = false;
};

// ---------------------------------------------------------------------------

// ---------------------------------------------------------------------------
// Random expressions against the reference.

struct Generated {
  std::string source;
  RefExpr expr;
};

class Generator {
 public:
  explicit Generator(uint32_t seed, int maxCount) : rng_(seed), maxCount_(maxCount) {}

  // An expression of `fewest` to `most` items, anchored at line starts once
  // in `lineStartOdds`.
  Generated expression(int fewest = 1, int most = 4, int lineStartOdds = 6) {
    Generated g;
    if (pick(lineStartOdds) == 0) {
      g.source += "^";
      g.expr.lineStart = true;
    }
    int n = fewest + pick(most - fewest + 1);
    for (int i = 0; i < n; ++i) item(g);
    if (pick(6) == 0) {
      g.source += "$";
      g.expr.lineEnd = true;
    }
    return g;
  }

  std::string text(size_t length) {
    static const char kBytes[] = "aaaAbb11\n\r";
    std::string t;
    for (size_t i = 0; i < length; ++i) t += kBytes[pick(sizeof kBytes - 1)];
    return t;
  }

 private:
  int pick(int n) { return int(rng_() % unsigned(n)); }

  void item(Generated& g) {
    RefItem it{};
    switch (pick(3)) {
      case 0: {
        static const char kChars[] = "aAb1";
        it.kind = RefItem::kChar;
        it.bytes = std::string(1, kChars[pick(4)]);
        // A count of its own keeps it apart from a quoted run after it,
        // which would otherwise take it in.
        g.source += it.bytes + "{1}";
        break;
      }
      case 1: {
        it.kind = RefItem::kRun;
        static const char kRunBytes[] = "aAb";
        int len = 1 + pick(3);
        for (int k = 0; k < len; ++k) it.bytes += kRunBytes[pick(3)];
        g.source += "'" + it.bytes + "'";
        break;
      }
      default: {
        it.kind = RefItem::kSet;
        static const char* const kSets[] = {"[ab]", "[^a]", ".", "\\d", "[Ab1]", "\\s"};
        int which = pick(6);
        g.source += kSets[which];
        std::memset(it.set, 0, sizeof it.set);
        auto add = [&](const char* bytes) {
          for (const char* p = bytes; *p; ++p) kv::setAdd(it.set, uint8_t(*p));
        };
        switch (which) {
          case 0:
            add("ab");
            break;
          case 1:
            std::memset(it.set, 0xFF, sizeof it.set);
            it.set['a' >> 3] &= uint8_t(~(1u << ('a' & 7)));
            break;
          case 2:
            std::memset(it.set, 0xFF, sizeof it.set);
            break;
          case 3:
            add("0123456789");
            break;
          case 4:
            add("Ab1");
            break;
          default:
            add("\t\n\v\f\r ");
            break;
        }
      }
    }
    counts(g, it);
    g.expr.items.push_back(it);
  }

  void counts(Generated& g, RefItem& it) {
    switch (pick(7)) {
      case 0:
        break;  // once
      case 1:
        g.source += "?";
        it.min = 0;
        it.max = 1;
        break;
      case 2:
        g.source += "~";
        it.min = it.max = 0;
        it.leading = it.possessive = true;
        break;
      case 3:
        g.source += "+";
        it.min = 1;
        it.max = maxCount_;
        if (maxCount_ < 254)
          g.source.back() = '{', g.source += "1," + std::to_string(maxCount_) + "}";
        break;
      default: {
        int a = pick(3);
        int b = a + pick(3);
        it.min = a;
        it.max = b;
        g.source += "{";
        if (pick(3) == 0) {
          g.source += "~";
          it.leading = true;
        }
        g.source += std::to_string(a) + "," + std::to_string(b);
        if (pick(3) == 0) {
          g.source += "~";
          it.possessive = true;
        }
        g.source += "}";
      }
    }
  }

  std::mt19937 rng_;
  int maxCount_;
};

}  // namespace kvtest
