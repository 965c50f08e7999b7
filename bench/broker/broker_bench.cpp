// Round trip through a local broker: messages per second published by one connection, and
// consumed with one acknowledgement each, for our client (rabbit_man_dl / rabbit_man_ul) side
// by side with plain rabbitmq-c in one thread, measured in the same run. The plain rate is
// the practical limit here; the goal is at least 80% of it.
//
// Needs a broker: TARVEX_TEST_AMQP_URL=amqp://guest:guest@127.0.0.1:PORT/ (for example from
// scripts/rabbitmq_node.sh start DIR; the URL is in DIR/url).
#include "rabbit_man.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QUrl>
#include <QUuid>
#include <amqp.h>
#include <amqp_tcp_socket.h>
#include <benchmark/benchmark.h>

namespace {

constexpr int kMessages = 20000;
const QByteArray kBody(100, 'm');

QString brokerUrl() { return qEnvironmentVariable("TARVEX_TEST_AMQP_URL"); }

amqp_bytes_t bytes(const QByteArray& a)
{
    amqp_bytes_t b;
    b.len = size_t(a.size());
    b.bytes = const_cast<char*>(a.constData());
    return b;
}

// A plain synchronous rabbitmq-c connection: the reference, and the helper that fills and
// watches queues for the measurements of our client.
class Raw {
public:
    explicit Raw(const QUrl& url)
    {
        conn_ = amqp_new_connection();
        amqp_socket_t* s = amqp_tcp_socket_new(conn_);
        ok_ = amqp_socket_open(s, url.host().toUtf8().constData(), url.port(5672)) == AMQP_STATUS_OK &&
              amqp_login(conn_, "/", 0, 131072, 0, AMQP_SASL_METHOD_PLAIN, url.userName().toUtf8().constData(),
                         url.password().toUtf8().constData())
                      .reply_type == AMQP_RESPONSE_NORMAL &&
              amqp_channel_open(conn_, 1) != nullptr;
    }
    ~Raw()
    {
        amqp_channel_close(conn_, 1, AMQP_REPLY_SUCCESS);
        amqp_connection_close(conn_, AMQP_REPLY_SUCCESS);
        amqp_destroy_connection(conn_);
    }
    bool ok() const { return ok_; }
    void declare(const QByteArray& q) { amqp_queue_declare(conn_, 1, bytes(q), 0, 1, 0, 0, amqp_empty_table); }
    void remove(const QByteArray& q) { amqp_queue_delete(conn_, 1, bytes(q), 0, 0); }
    quint32 count(const QByteArray& q)
    {
        auto* r = amqp_queue_declare(conn_, 1, bytes(q), 1, 0, 0, 0, amqp_empty_table);
        return r ? r->message_count : 0;
    }
    void publish(const QByteArray& q, int n)
    {
        amqp_basic_properties_t props{};
        props._flags = AMQP_BASIC_CONTENT_TYPE_FLAG;
        props.content_type = amqp_cstring_bytes("application/octet-stream");
        for (int i = 0; i < n; ++i)
            amqp_basic_publish(conn_, 1, amqp_empty_bytes, bytes(q), 0, 0, &props, bytes(kBody));
    }
    void waitCount(const QByteArray& q, quint32 n)
    {
        while (count(q) < n) {
        }
    }
    // Consumes n messages with prefetch 200 and one ack each.
    void consume(const QByteArray& q, int n)
    {
        amqp_basic_qos(conn_, 1, 0, 200, 0);
        amqp_basic_consume_ok_t* ok = amqp_basic_consume(conn_, 1, bytes(q), amqp_empty_bytes, 0, 0, 0, amqp_empty_table);
        const amqp_bytes_t tag = amqp_bytes_malloc_dup(ok->consumer_tag);
        for (int i = 0; i < n; ++i) {
            amqp_envelope_t env;
            amqp_maybe_release_buffers(conn_);
            if (amqp_consume_message(conn_, &env, nullptr, 0).reply_type != AMQP_RESPONSE_NORMAL)
                break;
            amqp_basic_ack(conn_, 1, env.delivery_tag, 0);
            amqp_destroy_envelope(&env);
        }
        amqp_basic_cancel(conn_, 1, tag);
        amqp_bytes_free(tag);
    }

private:
    amqp_connection_state_t conn_;
    bool ok_ = false;
};

QByteArray freshQueue() { return "bench." + QUuid::createUuid().toString(QUuid::Id128).left(12).toUtf8(); }

// One iteration's queue of its own: declared (and, for the consumers, filled with kMessages)
// by `helper` before the measured part, removed after it, both with the timing paused.
class IterationQueue {
public:
    enum Content { empty, filled };

    IterationQueue(benchmark::State& state, Raw& helper, Content content) : state_(state), helper_(helper)
    {
        state_.PauseTiming();
        name_ = freshQueue();
        helper_.declare(name_);
        if (content == filled) {
            helper_.publish(name_, kMessages);
            helper_.waitCount(name_, kMessages);
        }
        state_.ResumeTiming();
    }
    ~IterationQueue()
    {
        stopTiming();
        helper_.remove(name_);
        state_.ResumeTiming();
    }
    IterationQueue(const IterationQueue&) = delete;
    IterationQueue& operator=(const IterationQueue&) = delete;

    // Ends the measured part before the iteration's own objects are torn down.
    void stopTiming()
    {
        if (!paused_)
            state_.PauseTiming();
        paused_ = true;
    }

    const QByteArray& name() const { return name_; }

private:
    QByteArray name_;
    benchmark::State& state_;
    Raw& helper_;
    bool paused_ = false;
};

void BM_RawPublish(benchmark::State& state)
{
    Raw raw{QUrl(brokerUrl())}, watch{QUrl(brokerUrl())};
    if (!raw.ok())
        return state.SkipWithError("no broker: set TARVEX_TEST_AMQP_URL");
    for (auto _ : state) {
        const IterationQueue q(state, raw, IterationQueue::empty);
        raw.publish(q.name(), kMessages);
        watch.waitCount(q.name(), kMessages);
    }
    state.SetItemsProcessed(state.iterations() * kMessages);
}

void BM_AdapterPublish(benchmark::State& state)
{
    Raw watch{QUrl(brokerUrl())};
    if (!watch.ok())
        return state.SkipWithError("no broker: set TARVEX_TEST_AMQP_URL");
    rabbit_man_dl publisher(brokerUrl(), "", "/");
    while (!publisher.isConnected())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    for (auto _ : state) {
        const IterationQueue q(state, watch, IterationQueue::empty);
        for (int i = 0; i < kMessages; ++i)
            publisher.publish_string(kBody, q.name());
        watch.waitCount(q.name(), kMessages);
    }
    state.SetItemsProcessed(state.iterations() * kMessages);
}

void BM_RawConsumeAck(benchmark::State& state)
{
    Raw raw{QUrl(brokerUrl())}, fill{QUrl(brokerUrl())};
    if (!raw.ok())
        return state.SkipWithError("no broker: set TARVEX_TEST_AMQP_URL");
    for (auto _ : state) {
        const IterationQueue q(state, fill, IterationQueue::filled);
        raw.consume(q.name(), kMessages);
    }
    state.SetItemsProcessed(state.iterations() * kMessages);
}

void BM_AdapterConsumeAck(benchmark::State& state)
{
    Raw fill{QUrl(brokerUrl())};
    if (!fill.ok())
        return state.SkipWithError("no broker: set TARVEX_TEST_AMQP_URL");
    for (auto _ : state) {
        IterationQueue q(state, fill, IterationQueue::filled);
        int received = 0;
        // Connection set-up is part of the measured time: it is small against 20,000 messages.
        rabbit_man_ul consumer(brokerUrl(), QString::fromUtf8(q.name()), "/", 1, 0, false);
        QObject::connect(&consumer, &rabbit_man_ul::data_received, [&](const QByteArray&) { ++received; });
        while (received < kMessages)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        q.stopTiming(); // the consumer's teardown is not measured
    }
    state.SetItemsProcessed(state.iterations() * kMessages);
}

} // namespace

BENCHMARK(BM_RawPublish)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_AdapterPublish)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_RawConsumeAck)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_AdapterConsumeAck)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
