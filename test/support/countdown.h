// Countdown fault injection: a test piece asks Fails() on each call, and the
// countdown answers true for call N only ("fail once at N") or for call N and
// every later one ("fail from N on"). Raising N until the operation succeeds
// reaches every failure point in turn. Safe to ask from several threads.
#ifndef TRQ_TEST_SUPPORT_COUNTDOWN_H_
#define TRQ_TEST_SUPPORT_COUNTDOWN_H_

#include <atomic>

namespace trq_test {

class Countdown {
 public:
  // Call n (1-based, counted from the last Reset) fails, no other.
  void FailOnceAt(int n) { Arm(n, false); }
  // Call n and every later one fail.
  void FailFrom(int n) { Arm(n, true); }
  // Nothing fails; the count starts again.
  void Reset() {
    Arm(0, false);
    calls_ = 0;
  }

  // Counts one call; true when it is to fail.
  bool Fails() {
    int call = ++calls_;
    int at = fail_at_.load();
    return at != 0 && (call == at || (from_on_.load() && call > at));
  }
  // The calls counted since the countdown was armed.
  int calls() const { return calls_.load(); }

 private:
  void Arm(int n, bool from_on) {
    fail_at_ = 0;
    from_on_ = from_on;
    fail_at_ = n;
  }

  std::atomic<int> calls_{0};
  std::atomic<int> fail_at_{0};  // 0: never
  std::atomic<bool> from_on_{false};
};

}  // namespace trq_test

#endif  // TRQ_TEST_SUPPORT_COUNTDOWN_H_
