#include "engine/channel.h"

#include <gtest/gtest.h>

#if defined(__linux__)
#include <pthread.h>
#include <sched.h>
#endif

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <numeric>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "test_util.h"

namespace brask::engine {
namespace {

using namespace brask::tests;

template <class T>
void drop(T& handle) {
  T gone = std::move(handle);
}

// Sends 0, 1, ..., n - 1 without waiting.
void fill(Sender<Counted>& tx, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    Counted item(static_cast<int>(i));
    ASSERT_EQ(tx.try_send(item), SendStatus::ok);
  }
}

std::string capacity_name(const ::testing::TestParamInfo<std::size_t>& info) {
  return "Capacity" + std::to_string(info.param);
}

// A send or receive whose deadline passes waits that long, reports
// `timeout`, and leaves `value` (what it would have sent, or received into)
// as it was.
template <class Status, class Transfer>
void ExpectTimesOut(Status timeout, Counted& value, Transfer&& transfer) {
  const int kept = value.value();
  Deadline deadline = after(20ms);
  EXPECT_EQ(transfer(value, deadline), timeout);
  EXPECT_GE(Clock::now(), deadline);
  EXPECT_EQ(value.value(), kept) << "a timed-out transfer touched its value";
}

template <class Rx>
void ExpectRecvTimesOut(Rx& rx, Counted& out) {
  ExpectTimesOut(RecvStatus::timeout, out,
                 [&](Counted& v, Deadline d) { return rx.recv_until(v, d); });
}

template <class Tx>
void ExpectSendTimesOut(Tx& tx, Counted& item) {
  ExpectTimesOut(SendStatus::timeout, item,
                 [&](Counted& v, Deadline d) { return tx.send_until(v, d); });
}

// The tests of one channel capacity, the parameter.
class CapacityTest : public CountedTest, public ::testing::WithParamInterface<std::size_t> {};

// ---- delivery under concurrency ----------------------------------------------

class ChannelDeliveryTest : public CapacityTest {};

// Items encode (producer, sequence) as producer * kPerProducer + sequence.
void ExpectEveryItemOnceInProducerOrder(std::size_t capacity, AfterLoss after_loss) {
  constexpr int kProducers = 4;
  constexpr int kConsumers = 3;
  constexpr int kPerProducer = 1500;
  constexpr int kTotal = kProducers * kPerProducer;

  std::vector<std::optional<Sender<Counted>>> senders;
  std::vector<std::optional<Receiver<Counted>>> receivers;
  {
    auto [tx, rx] = make_channel<Counted>(capacity, after_loss);
    for (int i = 0; i < kProducers; ++i) senders.emplace_back(tx);
    for (int i = 0; i < kConsumers; ++i) receivers.emplace_back(rx);
  }  // only the handles owned by the threads are left

  std::vector<std::vector<int>> received(kConsumers);
  std::vector<RecvStatus> final_status(kConsumers, RecvStatus::ok);
  std::atomic<int> send_failures{0};

  run_concurrently(kProducers + kConsumers, [&](std::size_t i) {
    if (i < kProducers) {
      Sender<Counted> tx = std::move(*senders[i]);
      senders[i].reset();
      for (int seq = 0; seq < kPerProducer; ++seq) {
        Counted item(static_cast<int>(i) * kPerProducer + seq);
        if (tx.send(item) != SendStatus::ok) send_failures.fetch_add(1);
      }
      return;  // dropping tx: the last producer to finish disconnects
    }
    std::size_t c = i - kProducers;
    Receiver<Counted> rx = std::move(*receivers[c]);
    receivers[c].reset();
    Counted item;
    RecvStatus s;
    while ((s = rx.recv(item)) == RecvStatus::ok) received[c].push_back(item.value());
    final_status[c] = s;
  });

  EXPECT_EQ(send_failures.load(), 0);
  for (RecvStatus s : final_status) EXPECT_EQ(s, RecvStatus::disconnected);

  std::vector<int> seen(kTotal, 0);
  long long sum = 0;
  for (int c = 0; c < kConsumers; ++c) {
    // Each consumer sees any one producer's items in the order they were sent.
    std::vector<int> last(kProducers, -1);
    for (int v : received[c]) {
      ASSERT_GE(v, 0);
      ASSERT_LT(v, kTotal);
      ++seen[v];
      sum += v;
      int producer = v / kPerProducer;
      EXPECT_LT(last[producer], v)
          << "consumer " << c << " saw producer " << producer << " out of order";
      last[producer] = v;
    }
  }
  EXPECT_EQ(std::count(seen.begin(), seen.end(), 1), kTotal) << "some item lost or duplicated";
  EXPECT_EQ(sum, static_cast<long long>(kTotal) * (kTotal - 1) / 2);
}

TEST_P(ChannelDeliveryTest, EveryItemArrivesExactlyOnceInProducerOrder) {
  ExpectEveryItemOnceInProducerOrder(GetParam(), AfterLoss::park);
}

// The consumers that lose a hand-off to each other poll on instead of
// parking: every wake-up that a send leaves to them must still reach a
// consumer.
TEST_P(ChannelDeliveryTest, EveryItemArrivesExactlyOnceWhereLosersPollOn) {
  ExpectEveryItemOnceInProducerOrder(GetParam(), AfterLoss::poll_on);
}

TEST_P(ChannelDeliveryTest, SingleConsumerSeesEachProducersItemsInSendOrder) {
  constexpr int kProducers = 2;
  constexpr int kPerProducer = 2000;
  auto [tx, rx] = make_channel<Counted>(GetParam());
  std::vector<std::vector<int>> per_producer(kProducers);
  std::optional<Sender<Counted>> tx2(tx);
  std::optional<Sender<Counted>> tx1(std::move(tx));

  run_concurrently(kProducers + 1, [&](std::size_t i) {
    if (i < kProducers) {
      Sender<Counted> own = std::move(i == 0 ? *tx1 : *tx2);
      for (int seq = 0; seq < kPerProducer; ++seq) {
        Counted item(static_cast<int>(i) * kPerProducer + seq);
        ASSERT_EQ(own.send(item), SendStatus::ok);
      }
      return;
    }
    Counted item;
    while (rx.recv_until(item, after(kHangLimit)) == RecvStatus::ok) {
      per_producer[item.value() / kPerProducer].push_back(item.value() % kPerProducer);
    }
  });

  std::vector<int> expected(kPerProducer);
  std::iota(expected.begin(), expected.end(), 0);
  for (int p = 0; p < kProducers; ++p) EXPECT_EQ(per_producer[p], expected) << "producer " << p;
}

INSTANTIATE_TEST_SUITE_P(Capacities, ChannelDeliveryTest,
                         ::testing::Values(std::size_t{0}, std::size_t{1}, std::size_t{7},
                                           std::size_t{128}),
                         capacity_name);

// ---- buffering -----------------------------------------------------------------

class ChannelBufferTest : public CapacityTest {};

TEST_P(ChannelBufferTest, HoldsExactlyCapacityItemsLapAfterLap) {
  const std::size_t cap = GetParam();
  auto [tx, rx] = make_channel<Counted>(cap);
  EXPECT_EQ(tx.capacity(), cap);
  EXPECT_EQ(rx.capacity(), cap);

  // Several laps, so that every slot is reused and positions pass the wrap.
  int next = 0;
  for (int lap = 0; lap < 3; ++lap) {
    int first = next;
    for (std::size_t i = 0; i < cap; ++i) {
      Counted item(next++);
      ASSERT_EQ(tx.try_send(item), SendStatus::ok);
      EXPECT_EQ(item.value(), Counted::kMovedFrom);
    }
    EXPECT_EQ(tx.size_approx(), cap);

    Counted extra(-7);
    EXPECT_EQ(tx.try_send(extra), SendStatus::full);
    EXPECT_EQ(extra.value(), -7) << "a failed send must leave the value with the caller";
    EXPECT_EQ(tx.send_until(extra, after(5ms)), SendStatus::timeout);
    EXPECT_EQ(extra.value(), -7);
    EXPECT_EQ(live_now(), static_cast<long>(cap) + 1);

    for (std::size_t i = 0; i < cap; ++i) {
      Counted out;
      ASSERT_EQ(rx.try_recv(out), RecvStatus::ok);
      EXPECT_EQ(out.value(), first + static_cast<int>(i));
    }
    Counted none(5);
    EXPECT_EQ(rx.try_recv(none), RecvStatus::empty);
    EXPECT_EQ(none.value(), 5) << "a failed receive must not touch the output";
    EXPECT_EQ(rx.size_approx(), 0u);
  }
}

INSTANTIATE_TEST_SUITE_P(Capacities, ChannelBufferTest,
                         ::testing::Values(std::size_t{1}, std::size_t{7}, std::size_t{128}),
                         capacity_name);

// A value wider than a cache line takes a slot of several lines: every byte
// of every value must come out as it went in, with the ring full and lap
// after lap, so that no slot overlaps its neighbours or the ring's end.
class ChannelWideValueTest : public ::testing::TestWithParam<std::size_t> {};

TEST_P(ChannelWideValueTest, EveryByteOfAFullRingComesOutIntact) {
  using Wide = std::array<std::uint64_t, 13>;  // 104 bytes: over a line, not a multiple of one
  auto wide = [](std::uint64_t n) {
    Wide w;
    for (std::size_t k = 0; k < w.size(); ++k) w[k] = n * 131 + k;
    return w;
  };
  const std::size_t cap = GetParam();
  auto [tx, rx] = make_channel<Wide>(cap);
  std::uint64_t sent = 0;
  std::uint64_t received = 0;
  for (int lap = 0; lap < 3; ++lap) {
    for (std::size_t i = 0; i < cap; ++i) {
      Wide w = wide(sent++);
      ASSERT_EQ(tx.try_send(w), SendStatus::ok);
    }
    Wide extra = wide(999);
    EXPECT_EQ(tx.try_send(extra), SendStatus::full);
    for (std::size_t i = 0; i < cap; ++i) {
      Wide out{};
      ASSERT_EQ(rx.try_recv(out), RecvStatus::ok);
      EXPECT_EQ(out, wide(received++));
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Capacities, ChannelWideValueTest,
                         ::testing::Values(std::size_t{1}, std::size_t{3}, std::size_t{64}),
                         capacity_name);

class RendezvousTest : public CountedTest {};

TEST_F(RendezvousTest, BuffersNothing) {
  auto [tx, rx] = make_channel<Counted>(0);
  Counted item(1);
  EXPECT_EQ(tx.try_send(item), SendStatus::full);
  EXPECT_EQ(item.value(), 1);
  EXPECT_EQ(tx.size_approx(), 0u);
  Counted out(2);
  EXPECT_EQ(rx.try_recv(out), RecvStatus::empty);
  EXPECT_EQ(out.value(), 2);
  EXPECT_EQ(live_now(), 2);
}

// Retries a non-blocking call until the partner thread has parked and the
// call succeeds, failing the test after `limit`.
template <class Attempt>
bool succeeds_eventually(Attempt attempt, Clock::duration limit = kHangLimit) {
  Deadline deadline = after(limit);
  while (!attempt()) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

TEST_F(RendezvousTest, TrySendHandsOverToABlockedReceiver) {
  auto [tx, rx] = make_channel<Counted>(0);
  Counted out;
  RecvStatus status = RecvStatus::empty;
  {
    Background receiver([&] { status = rx.recv_until(out, after(kHangLimit)); });
    Counted item(42);
    SendStatus s = SendStatus::full;
    EXPECT_TRUE(succeeds_eventually([&] { return (s = tx.try_send(item)) != SendStatus::full; }));
    EXPECT_EQ(s, SendStatus::ok);
    EXPECT_EQ(item.value(), Counted::kMovedFrom);
  }
  EXPECT_EQ(status, RecvStatus::ok);
  EXPECT_EQ(out.value(), 42);
}

TEST_F(RendezvousTest, TryRecvTakesFromABlockedSender) {
  auto [tx, rx] = make_channel<Counted>(0);
  Counted item(43);
  SendStatus status = SendStatus::full;
  {
    Background sender([&] { status = tx.send_until(item, after(kHangLimit)); });
    Counted out;
    RecvStatus s = RecvStatus::empty;
    EXPECT_TRUE(succeeds_eventually([&] { return (s = rx.try_recv(out)) != RecvStatus::empty; }));
    EXPECT_EQ(s, RecvStatus::ok);
    EXPECT_EQ(out.value(), 43);
  }
  EXPECT_EQ(status, SendStatus::ok);
  EXPECT_EQ(item.value(), Counted::kMovedFrom);
}

// A wait that timed out must leave no trace a later partner could pair with.
TEST_F(RendezvousTest, TimedOutWaitsLeaveNoStalePartner) {
  auto [tx, rx] = make_channel<Counted>(0);
  {
    Counted out(3);
    ExpectRecvTimesOut(rx, out);
  }
  Counted item(4);
  EXPECT_EQ(tx.try_send(item), SendStatus::full);
  EXPECT_EQ(item.value(), 4);
  ExpectSendTimesOut(tx, item);
  Counted out;
  EXPECT_EQ(rx.try_recv(out), RecvStatus::empty);
  EXPECT_EQ(out.value(), Counted::kMovedFrom);
}

// ---- disconnection -------------------------------------------------------------

class ChannelDisconnectTest : public CapacityTest {};

TEST_P(ChannelDisconnectTest, ReceiversDrainBufferedItemsAfterSendersAreGone) {
  auto [tx, rx] = make_channel<Counted>(GetParam());
  fill(tx, GetParam());
  Sender<Counted> tx2 = tx;
  drop(tx);
  EXPECT_FALSE(rx.is_disconnected()) << "one sender is still alive";
  drop(tx2);
  EXPECT_TRUE(rx.is_disconnected());

  for (std::size_t i = 0; i < GetParam(); ++i) {
    Counted out;
    // Alternate between the call forms: all of them must still deliver.
    RecvStatus s = i % 2 == 0 ? rx.try_recv(out) : rx.recv(out);
    ASSERT_EQ(s, RecvStatus::ok);
    EXPECT_EQ(out.value(), static_cast<int>(i));
  }
  Counted out(9);
  run_bounded([&] {
    EXPECT_EQ(rx.try_recv(out), RecvStatus::disconnected);
    EXPECT_EQ(rx.recv_until(out, after(kHangLimit)), RecvStatus::disconnected);
    EXPECT_EQ(rx.recv(out), RecvStatus::disconnected);
  });
  EXPECT_EQ(out.value(), 9);
}

TEST_P(ChannelDisconnectTest, SendsFailAtOnceAndBufferedItemsAreFreedWhenReceiversAreGone) {
  auto [tx, rx] = make_channel<Counted>(GetParam());
  fill(tx, GetParam());
  const long buffered = static_cast<long>(GetParam());
  EXPECT_EQ(live_now(), buffered);

  Receiver<Counted> rx2 = rx;
  drop(rx);
  EXPECT_FALSE(tx.is_disconnected()) << "one receiver is still alive";
  EXPECT_EQ(live_now(), buffered) << "items freed while a receiver could still take them";
  drop(rx2);
  EXPECT_TRUE(tx.is_disconnected());
  EXPECT_EQ(live_now(), 0) << "buffered items must go with the last receiver";

  struct Op {
    const char* name;
    SendStatus (*call)(Sender<Counted>&, Counted&);
  };
  const Op ops[] = {
      {"try_send", [](Sender<Counted>& s, Counted& v) { return s.try_send(v); }},
      {"send_until",
       [](Sender<Counted>& s, Counted& v) { return s.send_until(v, after(kHangLimit)); }},
      {"send", [](Sender<Counted>& s, Counted& v) { return s.send(v); }},
  };
  for (const Op& op : ops) {
    Counted item(77);
    run_bounded([&] { EXPECT_EQ(op.call(tx, item), SendStatus::disconnected) << op.name; });
    EXPECT_EQ(item.value(), 77) << op.name << " consumed a value it failed to send";
  }
}

// The count of live ends follows copies, moves and assignments of handles.
TEST_P(ChannelDisconnectTest, ConnectionLastsAsLongAsAnyCopyOfAnEnd) {
  auto [tx, rx] = make_channel<Counted>(GetParam());
  std::optional<Sender<Counted>> a(tx);
  std::optional<Sender<Counted>> b(std::move(tx));
  *a = *b;             // copy-assign onto a handle of the same channel
  *b = std::move(*a);  // and move-assign back
  a.reset();
  EXPECT_FALSE(rx.is_disconnected());
  Sender<Counted> c = *b;
  b.reset();
  EXPECT_FALSE(rx.is_disconnected());
  drop(c);
  EXPECT_TRUE(rx.is_disconnected());

  // Assigning another channel's end over a handle releases the old channel.
  auto [tx2, rx2] = make_channel<Counted>(GetParam());
  auto [tx3, rx3] = make_channel<Counted>(GetParam());
  Sender<Counted> d = tx2;
  drop(tx2);
  d = tx3;
  EXPECT_TRUE(rx2.is_disconnected());
  EXPECT_FALSE(rx3.is_disconnected());
}

INSTANTIATE_TEST_SUITE_P(Capacities, ChannelDisconnectTest,
                         ::testing::Values(std::size_t{0}, std::size_t{1}, std::size_t{7},
                                           std::size_t{128}),
                         capacity_name);

// ---- a blocked end and the last of its partners ---------------------------------

enum class Waiting { receiver, sender };

using BlockedEndCase = std::tuple<Waiting, std::size_t>;

std::string blocked_end_name(const ::testing::TestParamInfo<BlockedEndCase>& info) {
  return std::string(std::get<0>(info.param) == Waiting::receiver ? "Recv" : "Send") + "Capacity" +
         std::to_string(std::get<1>(info.param));
}

class ChannelBlockedEndTest : public CountedTest,
                              public ::testing::WithParamInterface<BlockedEndCase> {};

// One end waits: a receiver on an empty channel, or a sender on a full one
// (without a buffer, for a receiver). The other end has two handles. While
// one of them is left, the waiter waits on, and works: it takes part in the
// one exchange that handle offers, and waits again. The last one's going
// wakes it to `disconnected`.
TEST_P(ChannelBlockedEndTest, WaitsOnWhileAPartnerRemainsAndWakesWhenTheLastGoes) {
  const auto [waiting, cap] = GetParam();
  const bool receiver_waits = waiting == Waiting::receiver;
  auto channel = make_channel<Counted>(cap);
  std::optional<Sender<Counted>> own_tx;
  std::optional<Receiver<Counted>> own_rx;
  std::optional<Sender<Counted>> partner_tx[2];
  std::optional<Receiver<Counted>> partner_rx[2];
  if (receiver_waits) {
    own_rx.emplace(std::move(channel.second));
    partner_tx[0].emplace(std::move(channel.first));
    partner_tx[1].emplace(*partner_tx[0]);
  } else {
    fill(channel.first, cap);
    own_tx.emplace(std::move(channel.first));
    partner_rx[0].emplace(std::move(channel.second));
    partner_rx[1].emplace(*partner_rx[0]);
  }
  auto drop_partner = [&](int i) {
    partner_tx[i].reset();
    partner_rx[i].reset();
  };

  std::atomic<int> completed{0};  // the waiter's calls that succeeded
  bool disconnected = false;      // how its last call ended
  int last_value = 0;             // the value its failed call left with it
  Background waiter([&] {
    if (receiver_waits) {
      Counted out(5);
      RecvStatus s;
      while ((s = own_rx->recv(out)) == RecvStatus::ok) completed.fetch_add(1);
      disconnected = s == RecvStatus::disconnected;
      last_value = out.value();
      return;
    }
    for (int k = 0;; ++k) {
      Counted item(100 + k);
      SendStatus s = own_tx->send(item);
      if (s != SendStatus::ok) {
        disconnected = s == SendStatus::disconnected;
        last_value = item.value() - k;
        return;
      }
      completed.fetch_add(1);
    }
  });

  ASSERT_TRUE(waiter.becomes_parked());
  drop_partner(0);
  EXPECT_TRUE(succeeds_eventually([&] {
    if (receiver_waits) {
      Counted item(42);
      return partner_tx[1]->try_send(item) == SendStatus::ok;
    }
    Counted out;
    return partner_rx[1]->try_recv(out) == RecvStatus::ok;
  }));
  EXPECT_TRUE(eventually([&] { return completed.load() == 1 && waiter.parked(); }))
      << "the waiter did not go on while a partner was left";

  drop_partner(1);
  waiter.join();
  EXPECT_EQ(completed.load(), 1);
  EXPECT_TRUE(disconnected);
  // A failed call leaves the caller's value alone: the last item received,
  // or the item that could not be sent.
  EXPECT_EQ(last_value, receiver_waits ? 42 : 100);
  EXPECT_EQ(live_now(), 0) << "buffered items must go with the last receiver";
}

INSTANTIATE_TEST_SUITE_P(Ends, ChannelBlockedEndTest,
                         ::testing::Combine(::testing::Values(Waiting::receiver, Waiting::sender),
                                            ::testing::Values(std::size_t{0}, std::size_t{1},
                                                              std::size_t{7}, std::size_t{128})),
                         blocked_end_name);

// Senders that keep sending while the last receiver goes: whatever they
// managed to buffer must still be freed, and each must end with its item.
class ChannelRaceTest : public CountedTest {};

TEST_F(ChannelRaceTest, ReceiverDropRacingWithSendersLeaksNothing) {
  constexpr int kProducers = 4;
  auto [tx, rx] = make_channel<Counted>(7);
  std::vector<std::optional<Sender<Counted>>> senders;
  for (int i = 0; i < kProducers; ++i) senders.emplace_back(tx);
  drop(tx);
  std::optional<Receiver<Counted>> receiver(std::move(rx));
  std::vector<int> last_value(kProducers, 0);

  run_concurrently(kProducers + 1, [&](std::size_t i) {
    if (i == kProducers) {
      Counted out;
      for (int n = 0; n < 200; ++n) ASSERT_EQ(receiver->recv(out), RecvStatus::ok);
      receiver.reset();
      return;
    }
    Sender<Counted> own = std::move(*senders[i]);
    for (int n = 0;; ++n) {
      Counted item(1000 + n);
      if (own.send(item) == SendStatus::disconnected) {
        last_value[i] = item.value() - 1000 - n;
        break;
      }
    }
  });
  for (int v : last_value) EXPECT_EQ(v, 0) << "a failed send consumed its value";
}

// ---- deadlines -----------------------------------------------------------------

class ChannelDeadlineTest : public CapacityTest {};

TEST_P(ChannelDeadlineTest, RecvUntilTimesOutAndLosesNothing) {
  auto [tx, rx] = make_channel<Counted>(GetParam());
  Counted out(11);
  ExpectRecvTimesOut(rx, out);

  Counted item(12);
  ASSERT_EQ(tx.try_send(item), SendStatus::ok);
  EXPECT_EQ(rx.recv_until(out, after(kHangLimit)), RecvStatus::ok);
  EXPECT_EQ(out.value(), 12);
}

TEST_P(ChannelDeadlineTest, SendUntilTimesOutAndConsumesNothing) {
  const std::size_t cap = GetParam();
  auto [tx, rx] = make_channel<Counted>(cap);
  for (std::size_t i = 0; i < cap; ++i) {
    Counted item(static_cast<int>(i));
    ASSERT_EQ(tx.try_send(item), SendStatus::ok);
  }
  Counted item(99);
  ExpectSendTimesOut(tx, item);

  for (std::size_t i = 0; i < cap; ++i) {
    Counted out;
    ASSERT_EQ(rx.try_recv(out), RecvStatus::ok);
    EXPECT_EQ(out.value(), static_cast<int>(i));
  }
  Counted out;
  EXPECT_EQ(rx.try_recv(out), RecvStatus::empty) << "the timed-out item was buffered after all";
}

// Deadlines already gone behave as a single attempt, however far back they lie.
TEST_P(ChannelDeadlineTest, PastDeadlinesMakeOneAttempt) {
  const Deadline past[] = {Clock::now() - 1s, Deadline{}, Deadline::min()};
  auto [tx, rx] = make_channel<Counted>(GetParam());
  for (Deadline d : past) {
    Counted out(1);
    run_bounded([&] { EXPECT_EQ(rx.recv_until(out, d), RecvStatus::timeout); });
    Counted item(2);
    ASSERT_EQ(tx.try_send(item), SendStatus::ok);
    run_bounded([&] { EXPECT_EQ(rx.recv_until(out, d), RecvStatus::ok); });
    EXPECT_EQ(out.value(), 2);

    for (std::size_t i = 0; i < GetParam(); ++i) {
      Counted fillers(3);
      ASSERT_EQ(tx.try_send(fillers), SendStatus::ok);
    }
    Counted extra(4);
    run_bounded([&] { EXPECT_EQ(tx.send_until(extra, d), SendStatus::timeout); });
    EXPECT_EQ(extra.value(), 4);
    while (rx.try_recv(out) == RecvStatus::ok) {
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Capacities, ChannelDeadlineTest,
                         ::testing::Values(std::size_t{1}, std::size_t{7}, std::size_t{128}),
                         capacity_name);

// ---- weak senders --------------------------------------------------------------

class WeakSenderTest : public CapacityTest {};

TEST_P(WeakSenderTest, DoesNotKeepTheChannelConnected) {
  auto [tx, rx] = make_channel<Counted>(GetParam());
  WeakSender<Counted> weak(tx);
  drop(tx);
  EXPECT_TRUE(rx.is_disconnected());
  Counted out;
  EXPECT_EQ(rx.try_recv(out), RecvStatus::disconnected);
  EXPECT_FALSE(weak.upgrade().has_value());
}

TEST_P(WeakSenderTest, UpgradesOnlyWhileACountedSenderExists) {
  auto [tx, rx] = make_channel<Counted>(GetParam());
  WeakSender<Counted> weak(tx);
  std::optional<Sender<Counted>> upgraded = weak.upgrade();
  ASSERT_TRUE(upgraded.has_value());
  drop(tx);
  EXPECT_FALSE(rx.is_disconnected()) << "an upgraded sender counts as a sender";

  Counted item(8);
  if (GetParam() > 0) {
    EXPECT_EQ(upgraded->try_send(item), SendStatus::ok);
  } else {
    Background receiver([&] {
      Counted out;
      EXPECT_EQ(rx.recv_until(out, after(kHangLimit)), RecvStatus::ok);
      EXPECT_EQ(out.value(), 8);
    });
    EXPECT_EQ(upgraded->send_until(item, after(kHangLimit)), SendStatus::ok);
  }

  upgraded.reset();
  EXPECT_TRUE(rx.is_disconnected());
  EXPECT_FALSE(weak.upgrade().has_value()) << "upgraded after the last sender was gone";
  Counted out;
  if (GetParam() > 0) {
    EXPECT_EQ(rx.try_recv(out), RecvStatus::ok);
    EXPECT_EQ(out.value(), 8);
  }
  EXPECT_EQ(rx.try_recv(out), RecvStatus::disconnected);
}

TEST_P(WeakSenderTest, BlockedRecvWakesThoughAWeakSenderRemains) {
  auto [tx, rx] = make_channel<Counted>(GetParam());
  WeakSender<Counted> weak(tx);
  RecvStatus status = RecvStatus::ok;
  Background receiver([&] {
    Counted out;
    status = rx.recv(out);
  });
  ASSERT_TRUE(receiver.becomes_parked());
  drop(tx);
  receiver.join();
  EXPECT_EQ(status, RecvStatus::disconnected);
}

// Upgrades racing with the drop of the last counted sender: each either
// fails or yields a sender whose item is delivered, never one that sends
// into a channel whose receivers were already told it is over.
TEST_P(WeakSenderTest, UpgradesRacingWithTheLastSenderDrop) {
  constexpr int kUpgraders = 4;
  constexpr int kTries = 50;
  auto [tx, rx] = make_channel<Counted>(GetParam());
  WeakSender<Counted> weak(tx);
  std::optional<Sender<Counted>> last(std::move(tx));
  std::atomic<int> sent{0};
  std::atomic<bool> disconnected_seen{false};
  std::atomic<int> late_sends{0};
  int received = 0;

  run_concurrently(kUpgraders + 2, [&](std::size_t i) {
    if (i == kUpgraders) {
      std::this_thread::sleep_for(1ms);
      last.reset();
      return;
    }
    if (i == kUpgraders + 1) {
      Counted out;
      while (rx.recv(out) == RecvStatus::ok) ++received;
      disconnected_seen.store(true);
      return;
    }
    for (int n = 0; n < kTries; ++n) {
      std::optional<Sender<Counted>> s = weak.upgrade();
      if (!s) break;
      if (disconnected_seen.load()) late_sends.fetch_add(1);
      Counted item(n);
      if (s->send(item) == SendStatus::ok) sent.fetch_add(1);
    }
  });
  EXPECT_TRUE(disconnected_seen.load());
  EXPECT_EQ(late_sends.load(), 0);
  EXPECT_EQ(received, sent.load());
  EXPECT_FALSE(weak.upgrade().has_value());
}

INSTANTIATE_TEST_SUITE_P(Capacities, WeakSenderTest,
                         ::testing::Values(std::size_t{0}, std::size_t{4}), capacity_name);

// ---- item types ----------------------------------------------------------------

template <class T>
struct ItemTraits;

template <>
struct ItemTraits<std::string> {
  // Long enough to live on the heap, so a leak or double free shows.
  static std::string make(int i) { return std::string(64, 'x') + std::to_string(i); }
  static int value(const std::string& s) { return s.empty() ? -1 : std::stoi(s.substr(64)); }
};

template <>
struct ItemTraits<Counted> {
  static Counted make(int i) { return Counted(i); }
  static int value(const Counted& c) { return c.value(); }
};

template <>
struct ItemTraits<std::unique_ptr<int>> {
  static std::unique_ptr<int> make(int i) { return std::make_unique<int>(i); }
  static int value(const std::unique_ptr<int>& p) { return p ? *p : -1; }
};

template <class T>
class ChannelItemTypeTest : public CountedTest {};

using ItemTypes = ::testing::Types<std::string, Counted, std::unique_ptr<int>>;
TYPED_TEST_SUITE(ChannelItemTypeTest, ItemTypes);

TYPED_TEST(ChannelItemTypeTest, ValuesArriveIntactThroughEveryCapacity) {
  using Traits = ItemTraits<TypeParam>;
  for (std::size_t cap : {std::size_t{0}, std::size_t{1}, std::size_t{7}}) {
    auto [tx, rx] = make_channel<TypeParam>(cap);
    Background producer([&tx = tx] {
      for (int i = 0; i < 100; ++i) {
        TypeParam item = Traits::make(i);
        ASSERT_EQ(tx.send(item), SendStatus::ok);
      }
    });
    for (int i = 0; i < 100; ++i) {
      TypeParam out{};
      ASSERT_EQ(rx.recv_until(out, after(kHangLimit)), RecvStatus::ok);
      EXPECT_EQ(Traits::value(out), i) << "capacity " << cap;
    }
  }
}

// Whichever end goes last, the buffered items go with the channel.
TYPED_TEST(ChannelItemTypeTest, ChannelDestroyedWithBufferedItemsFreesThem) {
  using Traits = ItemTraits<TypeParam>;
  enum class Order { senders_first, receivers_first, weak_sender_outlives };
  for (Order order : {Order::senders_first, Order::receivers_first, Order::weak_sender_outlives}) {
    for (std::size_t cap : {std::size_t{1}, std::size_t{7}, std::size_t{128}}) {
      long live_before = Counted::live();
      std::optional<WeakSender<TypeParam>> weak;
      {
        auto [tx, rx] = make_channel<TypeParam>(cap);
        for (std::size_t i = 0; i < cap; ++i) {
          TypeParam item = Traits::make(static_cast<int>(i));
          ASSERT_EQ(tx.try_send(item), SendStatus::ok);
        }
        if (order == Order::weak_sender_outlives) weak.emplace(tx);
        if (order == Order::receivers_first) {
          drop(rx);
        } else {
          drop(tx);
        }
      }
      EXPECT_EQ(Counted::live(), live_before) << "capacity " << cap;
      weak.reset();
    }
  }
}

// ---- closing on purpose ---------------------------------------------------------

class ChannelCloseTest : public CapacityTest {};

TEST_P(ChannelCloseTest, ClosedForSendingRefusesSendsAndStillDeliversWhatIsBuffered) {
  auto [tx, rx] = make_channel<Counted>(GetParam());
  fill(tx, GetParam());
  WeakSender<Counted> control(tx);
  EXPECT_FALSE(control.is_closed());
  control.close_sending();
  control.close_sending();  // idempotent
  EXPECT_TRUE(control.is_closed());
  EXPECT_FALSE(rx.is_disconnected()) << "closing is not the senders going";

  Counted refused(42);
  run_bounded([&] {
    EXPECT_EQ(tx.try_send(refused), SendStatus::closed);
    EXPECT_EQ(tx.send_until(refused, after(kHangLimit)), SendStatus::closed);
    EXPECT_EQ(tx.send(refused), SendStatus::closed);
  });
  EXPECT_EQ(refused.value(), 42) << "a refused send consumed its value";

  for (std::size_t i = 0; i < GetParam(); ++i) {
    Counted out;
    ASSERT_EQ(rx.try_recv(out), RecvStatus::ok);
    EXPECT_EQ(out.value(), static_cast<int>(i));
  }
  Counted out(9);
  run_bounded([&] {
    EXPECT_EQ(rx.try_recv(out), RecvStatus::disconnected);
    EXPECT_EQ(rx.recv(out), RecvStatus::disconnected);
  });
  EXPECT_EQ(out.value(), 9);
}

TEST_P(ChannelCloseTest, CloseWakesBlockedSendersAndReceivers) {
  // A receiver waits on an empty channel; a sender waits on a full one (or,
  // without a buffer, for a receiver that the test never provides).
  auto [tx, rx] = make_channel<Counted>(GetParam());
  RecvStatus received = RecvStatus::ok;
  {
    Counted out(1);
    Background receiver([&] { received = rx.recv(out); });
    ASSERT_TRUE(receiver.becomes_parked());
    WeakSender<Counted>(tx).close_sending();
    receiver.join();
  }
  EXPECT_EQ(received, RecvStatus::disconnected);

  auto [tx2, rx2] = make_channel<Counted>(GetParam());
  fill(tx2, GetParam());
  SendStatus sent = SendStatus::ok;
  Counted item(6);
  {
    Background sender([&] { sent = tx2.send(item); });
    ASSERT_TRUE(sender.becomes_parked());
    tx2.close_sending();
    sender.join();
  }
  EXPECT_EQ(sent, SendStatus::closed);
  EXPECT_EQ(item.value(), 6);
  EXPECT_EQ(live_now(), static_cast<long>(GetParam()) + 1) << "buffered items must stay";
}

TEST_P(ChannelCloseTest, ClosedForReceivingDropsBufferedItemsAndFailsSends) {
  auto [tx, rx] = make_channel<Counted>(GetParam());
  fill(tx, GetParam());
  Receiver<Counted> rx2 = rx;
  EXPECT_EQ(rx.close_receiving(), GetParam());
  EXPECT_EQ(rx.close_receiving(), 0u) << "a second close has nothing to drop";
  EXPECT_EQ(live_now(), 0) << "buffered items must go at once, though receivers remain";
  EXPECT_TRUE(tx.is_disconnected());
  Counted item(7);
  Counted out(3);
  run_bounded([&] {
    EXPECT_EQ(tx.try_send(item), SendStatus::disconnected);
    EXPECT_EQ(tx.send(item), SendStatus::disconnected);
    EXPECT_EQ(rx.try_recv(out), RecvStatus::disconnected);
    EXPECT_EQ(rx2.recv(out), RecvStatus::disconnected);
  });
  EXPECT_EQ(item.value(), 7);
  EXPECT_EQ(out.value(), 3);
}

TEST_P(ChannelCloseTest, CloseForReceivingWakesABlockedReceiver) {
  auto [tx, rx] = make_channel<Counted>(GetParam());
  Receiver<Counted> rx2 = rx;
  RecvStatus status = RecvStatus::ok;
  {
    Background waiter([&] {
      Counted sink;
      status = rx2.recv(sink);
    });
    ASSERT_TRUE(waiter.becomes_parked());
    rx.close_receiving();
    waiter.join();
  }
  EXPECT_EQ(status, RecvStatus::disconnected);
}

INSTANTIATE_TEST_SUITE_P(Capacities, ChannelCloseTest,
                         ::testing::Values(std::size_t{0}, std::size_t{1}, std::size_t{7}),
                         capacity_name);

// Producers racing with the close: every send that reported ok is received
// exactly once, and the receivers' "drained" comes only after the last one.
class ChannelCloseRaceTest : public CapacityTest {};

TEST_P(ChannelCloseRaceTest, EverySendThatSucceededIsReceivedOnce) {
  constexpr int kProducers = 4;
  constexpr int kConsumers = 2;
  constexpr int kPerProducer = 100000;
  auto [tx, rx] = make_channel<Counted>(GetParam());
  WeakSender<Counted> control(tx);
  std::vector<int> sent_ok(kProducers, 0);
  std::vector<std::vector<int>> received(kConsumers);
  std::atomic<int> total_received{0};
  run_concurrently(kProducers + kConsumers + 1, [&](std::size_t i) {
    if (i < kProducers) {
      for (int k = 0; k < kPerProducer; ++k) {
        Counted item(static_cast<int>(i) * kPerProducer + k);
        SendStatus s = tx.send_until(item, after(kHangLimit));
        if (s == SendStatus::closed) return;
        ASSERT_EQ(s, SendStatus::ok);
        ++sent_ok[i];
      }
      return;
    }
    if (i < kProducers + kConsumers) {
      Receiver<Counted> own = rx;
      Counted out;
      RecvStatus s;
      while ((s = own.recv_until(out, after(kHangLimit))) == RecvStatus::ok) {
        received[i - kProducers].push_back(out.value());
        total_received.fetch_add(1);
      }
      EXPECT_EQ(s, RecvStatus::disconnected);
      return;
    }
    // Close while the producers are in full flow.
    eventually([&] { return total_received.load() > 2000; });
    control.close_sending();
  });
  std::vector<int> all;
  for (auto& r : received) all.insert(all.end(), r.begin(), r.end());
  std::sort(all.begin(), all.end());
  EXPECT_EQ(std::adjacent_find(all.begin(), all.end()), all.end()) << "an item came twice";
  int expected = 0;
  for (int n : sent_ok) expected += n;
  EXPECT_EQ(static_cast<int>(all.size()), expected) << "an item that was sent got lost";
  EXPECT_LT(expected, kProducers * kPerProducer) << "the close came too late to test anything";
}

// Receivers parked on an empty ring while a send that raced with the close
// publishes its item: one of them takes it, and every other must still wake
// to the end of the channel.
TEST_P(ChannelCloseRaceTest, EveryParkedReceiverWakesToTheEnd) {
  constexpr int kRounds = 200;
  constexpr int kReceivers = 4;
  for (int round = 0; round < kRounds; ++round) {
    auto [tx, rx] = make_channel<Counted>(GetParam());
    WeakSender<Counted> control(tx);
    std::atomic<int> received{0};
    std::atomic<int> sent{0};
    run_concurrently(kReceivers + 2, [&](std::size_t i) {
      if (i < kReceivers) {
        Receiver<Counted> own = rx;
        Counted out;
        RecvStatus s;
        while ((s = own.recv_until(out, after(kHangLimit))) == RecvStatus::ok)
          received.fetch_add(1);
        EXPECT_EQ(s, RecvStatus::disconnected) << "round " << round;
        return;
      }
      if (i == kReceivers) {
        for (int k = 0;; ++k) {
          Counted item(k);
          SendStatus s = tx.send_until(item, after(kHangLimit));
          if (s != SendStatus::ok) break;
          sent.fetch_add(1);
        }
        return;
      }
      std::this_thread::yield();
      control.close_sending();
    });
    ASSERT_EQ(received.load(), sent.load()) << "round " << round;
  }
}

INSTANTIATE_TEST_SUITE_P(Capacities, ChannelCloseRaceTest,
                         ::testing::Values(std::size_t{0}, std::size_t{1}, std::size_t{64}),
                         capacity_name);

// ---- wake-ups left to a poller ------------------------------------------------

// A send that finds a receiver polling wakes nobody: that receiver is to take
// the item. Two items that come while one receiver polls and another sleeps
// each leave their wake-up to the poller; it takes one and must wake the
// sleeper for the other, or the sleeper sleeps on beside an item that no
// one takes.
TEST(ChannelPollerTest, AWakeUpLeftToAPollerReachesTheSleeper) {
  constexpr int kRounds = 100;
  for (int round = 0; round < kRounds; ++round) {
    auto [tx, rx] = make_channel<Counted>(4);
    Receiver<Counted> other = rx;
    Counted first;
    Counted second;
    RecvStatus polled = RecvStatus::empty;
    RecvStatus slept = RecvStatus::empty;
    Background sleeper([&] { slept = other.recv_until(second, after(kHangLimit)); });
    ASSERT_TRUE(sleeper.becomes_parked()) << "round " << round;
    std::atomic<bool> polling{false};
    Background poller([&] {
      polling.store(true);
      polled = rx.recv_until(first, after(kHangLimit));
    });
    // Sent at once, within the poller's window (tens of microseconds).
    while (!polling.load()) cpu_relax();
    for (int i = 0; i < 2; ++i) {
      Counted item(i);
      ASSERT_EQ(tx.try_send(item), SendStatus::ok);
    }
    poller.join();
    // The sleeper's own deadline would end its wait too, with the item, but
    // only after seconds.
    ASSERT_TRUE(sleeper.finishes_within(5s)) << "nobody woke the sleeper, round " << round;
    ASSERT_EQ(polled, RecvStatus::ok) << "round " << round;
    ASSERT_EQ(slept, RecvStatus::ok) << "round " << round;
    EXPECT_EQ(first.value() + second.value(), 1) << "round " << round;
  }
}

// A waiter whose poll sees the hand-off and loses it to another waiter: one
// that parks registers before it looks again, one that polls on looks again
// unregistered, so that a notify for the next hand-off finds nobody to wake.
// The loss is played by the attempt itself: the first one after the poll
// saw the hand-off finds it gone, and the hand-off is there again at once.
TEST(WaitForRingTest, AWaiterThatLosesAHandOffParksOrPollsOnAsItIsTold) {
  for (AfterLoss after_loss : {AfterLoss::park, AfterLoss::poll_on}) {
    SCOPED_TRACE(after_loss == AfterLoss::park ? "park" : "poll_on");
    EventCount event;
    SpinWindow window;
    const LastCpu unknown;
    int attempts = 0;
    std::uint32_t waiters_at_retake = 0;
    RecvStatus s = wait_for_ring(
        event, window, unknown, after(kHangLimit), after_loss, RecvStatus::empty,
        RecvStatus::timeout,
        [&] {
          // 1: before any poll; 2: the hand-off the poll saw, lost; 3: taken.
          if (++attempts < 3) return RecvStatus::empty;
          waiters_at_retake = event.waiters_for_testing();
          return RecvStatus::ok;
        },
        [&] { return attempts >= 1; });
    EXPECT_EQ(s, RecvStatus::ok);
    EXPECT_EQ(attempts, 3);
    EXPECT_EQ(waiters_at_retake, after_loss == AfterLoss::park ? 1u : 0u);
    EXPECT_EQ(event.waiters_for_testing(), 0u) << "the wait left a waiter behind";
  }
}

// ---- two threads on one core -------------------------------------------------

#if defined(__linux__)
// Confines the calling thread to `cpu`; false where the system refuses.
bool pin_to(int cpu) {
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  return pthread_setaffinity_np(pthread_self(), sizeof set, &set) == 0;
}

class ChannelOneCoreTest : public CapacityTest {};

// A round trip through two channels between two threads confined to one
// CPU: each waiter finds its partner on its own core, so it gives the core
// up at once, and every so often parks instead. Every item must come back,
// in order, through all of those waits, without a wake-up going missing.
TEST_P(ChannelOneCoreTest, RoundTripsCompleteWhenBothThreadsShareACore) {
  constexpr int kRoundTrips = 2000;
  const int cpu = current_cpu();
  if (cpu < 0) GTEST_SKIP() << "the CPU of a thread is unknown here";
  auto [req_tx, req_rx] = make_channel<Counted>(GetParam());
  auto [rep_tx, rep_rx] = make_channel<Counted>(GetParam());
  std::atomic<bool> pinned[2] = {false, false};
  int echoed = 0;
  int returned = 0;
  run_concurrently(2, [&](std::size_t who) {
    pinned[who] = pin_to(cpu);
    if (who == 0) {
      for (Counted item; req_rx.recv(item) == RecvStatus::ok; ++echoed) {
        if (rep_tx.send(item) != SendStatus::ok) return;
      }
      return;
    }
    for (int i = 0; i < kRoundTrips; ++i) {
      Counted item(i);
      if (req_tx.send(item) != SendStatus::ok) break;
      Counted back;
      if (rep_rx.recv(back) != RecvStatus::ok || back.value() != i) break;
      ++returned;
    }
    drop(req_tx);
  });
  if (!pinned[0] || !pinned[1]) GTEST_SKIP() << "threads cannot be confined to one CPU here";
  EXPECT_EQ(returned, kRoundTrips);
  EXPECT_EQ(echoed, kRoundTrips);
}

INSTANTIATE_TEST_SUITE_P(Capacities, ChannelOneCoreTest,
                         ::testing::Values(std::size_t{1}, std::size_t{128}), capacity_name);
#endif

// ---- the spin window ----------------------------------------------------------

// What a side's spin window becomes after parked waits of these lengths, one
// after another.
struct SpinWindowCase {
  const char* name;
  std::vector<std::chrono::microseconds> waits;
  std::chrono::nanoseconds expected;
  // How long each parked thread took to run again after its answer.
  std::chrono::microseconds wake_up{0};
};

class SpinWindowTest : public ::testing::TestWithParam<SpinWindowCase> {};

TEST_P(SpinWindowTest, LearnsFromParkedWaits) {
  SpinWindow window;
  EXPECT_EQ(window.get(), SpinWindow::kFloor);
  for (auto w : GetParam().waits) window.parked_wait_took(w, GetParam().wake_up);
  EXPECT_EQ(window.get(), GetParam().expected);
}

using std::chrono::microseconds;

INSTANTIATE_TEST_SUITE_P(
    Waits, SpinWindowTest,
    ::testing::Values(
        // Answered within the floor: the window had room to spare.
        SpinWindowCase{
            "ShortWaitsKeepTheFloor", {microseconds(5), microseconds(10)}, SpinWindow::kFloor},
        // Answered soon after the window: it widens to see such waits through.
        SpinWindowCase{"AWaitSoonAfterWidens", {microseconds(60)}, microseconds(120)},
        SpinWindowCase{"WideningStopsAtTheCeiling", {microseconds(150)}, SpinWindow::kCeiling},
        // Slow work: parking early is the better use of the core.
        SpinWindowCase{"LongWaitsNarrowBackToTheFloor",
                       {microseconds(150), microseconds(5000), microseconds(5000),
                        microseconds(5000), microseconds(5000)},
                       SpinWindow::kFloor},
        SpinWindowCase{
            "OneLongWaitHalves", {microseconds(100), microseconds(5000)}, microseconds(100)},
        // Where a park's wake-up is slow, long waits narrow only down to it:
        // a poll that long costs no more than the park.
        SpinWindowCase{
            "LongWaitsNarrowToTheWakeUpCost",
            {microseconds(150), microseconds(5000), microseconds(5000), microseconds(5000)},
            microseconds(120),
            microseconds(120)},
        SpinWindowCase{"TheWakeUpCostStopsAtTheCeiling",
                       {microseconds(150), microseconds(5000)},
                       SpinWindow::kCeiling,
                       microseconds(900)},
        // Narrowing never widens: a window already below the wake-up cost
        // stays where it is.
        SpinWindowCase{"ASlowWakeUpDoesNotWiden",
                       {microseconds(5000)},
                       SpinWindow::kFloor,
                       microseconds(120)}),
    [](const ::testing::TestParamInfo<SpinWindowCase>& info) {
      return std::string(info.param.name);
    });

// The hint a poller reads follows the next position's item, around the ring
// and for a one-slot ring too; a rendezvous channel has no slot to read.
TEST(ChannelHintTest, NextPublishedFollowsTheNextItem) {
  for (std::size_t cap : {std::size_t{1}, std::size_t{3}}) {
    auto [tx, rx] = make_channel<int>(cap);
    for (int lap = 0; lap < 4; ++lap) {
      EXPECT_FALSE(rx.next_published()) << cap << " lap " << lap;
      int v = lap;
      ASSERT_EQ(tx.try_send(v), SendStatus::ok);
      EXPECT_TRUE(rx.next_published()) << cap << " lap " << lap;
      int out = -1;
      ASSERT_EQ(rx.try_recv(out), RecvStatus::ok);
      EXPECT_EQ(out, lap);
    }
  }
  auto [tx, rx] = make_channel<int>(0);
  EXPECT_FALSE(rx.next_published());
}

}  // namespace
}  // namespace brask::engine
