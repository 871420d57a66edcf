/*
 * Runs one worker per Modbus TCP port: update groups the nodes by port object and gives each port
 * a Link, whose thread owns the socket, the receive buffer and the transaction numbers. That
 * thread repeats passes of reads and, between reads and in the pause after a pass, sends the
 * writes that write has queued. A reply goes from the receive buffer into a one-reply store, and
 * flush moves it into the address space after the next request has gone out. The Link's mutex
 * guards what callers share with the thread, and the TcpPolling mutex guards the table of links.
 */
#include "ferrox/acquisition/tcp_polling.h"

#include "ferrox/acquisition/tag_value.h"
#include "ferrox/modbus/frame.h"
#include "ferrox/modbus/mbap.h"
#include "ferrox/modbus/read_runs.h"
#include "ferrox/transport/modbus_port.h"
#include "ferrox/transport/reopen_backoff.h"
#include "ferrox/transport/tcp_address.h"
#include "fxl/os/win32/condition_variable.h"

#include <array>
#include <string>
#include <optional>

namespace ferrox::modbus {
namespace {

using Clock = std::chrono::steady_clock;
using transport::TcpConnection;

std::vector<RunTag> tagsOf(const PolledNode& node)
{
    std::vector<RunTag> tags;
    tags.reserve(node.children.size());
    for (const PolledChild& child : node.children)
        tags.push_back(runTagOf(child));
    return tags;
}

} // namespace

// The connection, buffer, store, backoff and transaction number are used by the Link's own thread
// and need no lock. The nodes, the write queue and the two flags are shared with callers and are
// touched under mutex_.
class TcpPolling::Link {
public:
    Link(std::shared_ptr<ModbusPort> port, const TcpTiming& timing, AddressSpace& space)
        : port_(std::move(port)), timing_(timing), space_(space)
    {
    }

    void setNodes(std::vector<PolledNode> nodes)
    {
        std::lock_guard lock(mutex_);
        nodes_ = std::move(nodes);
    }

    // Called after setNodes, so that the first pass already finds its nodes. The thread captures
    // this, so the Link must outlive it; the jthread's destructor sees to that.
    void start()
    {
        thread_ = std::jthread([this](std::stop_token stop) { run(stop); });
    }
    // Does not wait and does not signal wake_; a pausing thread sees the stop when its current
    // stopCheck slice ends.
    void requestStop() { thread_.request_stop(); }
    void join()
    {
        if (thread_.joinable())
            thread_.join();
    }

    // Queued for the connection's thread, which sends it before its next read; false when the
    // connection is not up now.
    bool queueWrite(WriteRequest request, std::shared_ptr<WriteCompletion> completion)
    {
        {
            std::lock_guard lock(mutex_);
            // Tested under the same lock with which setConnected clears the flag and empties the
            // queue, so a write cannot slip in behind the emptying and leave its caller waiting.
            if (!connected_ || stopping_)
                return false;
            writes_.push_back({std::move(request), std::move(completion)});
        }
        wake_.notify_all();
        return true;
    }

    // Written by the Link's thread and read by TcpPolling::counters from another. Relaxed order is
    // enough because each is a plain tally that publishes no other data.
    std::atomic<std::uint64_t> passes{0}, requests{0}, good{0}, exceptions{0}, mismatches{0}, late{0}, connects{0},
        connectFailures{0}, lost{0};
    std::atomic<std::int64_t> passNanoseconds{0};

private:
    // After good, exception and mismatch the connection stays open; after timeout and lost the
    // callers close it through loseConnection.
    enum class End { good, exception, mismatch, timeout, lost, stopped };

    // A reply's values, stored once the next request is on its way, so that the device works
    // on that one meanwhile.
    struct Store {
        bool due = false;
        ReadRequest request;
        std::vector<RunTag> tags;
        Outcome outcome = Outcome::timeout;
        std::vector<std::uint8_t> pdu;
    };

    // Does nothing when no reply is due, so it can be called after every send and again at the end
    // of a pass.
    void flush()
    {
        if (!store_.due)
            return;
        store_.due = false;
        // The kept PDU is checked against the request it answers. A good outcome whose PDU does
        // not pass is stored as badFrame, without values.
        const auto reply =
            store_.outcome == Outcome::good ? GoodResponse::checkPdu(store_.request, store_.pdu) : std::nullopt;
        const Outcome outcome = store_.outcome == Outcome::good && !reply ? Outcome::badFrame : store_.outcome;
        storeOutcome(space_, store_.tags, outcome, reply ? &*reply : nullptr);
    }

    // Overwrites the single slot, so the earlier reply must have been flushed; exchange does that
    // right after sending. The PDU is copied because the caller then erases it from the buffer,
    // and the tags are swapped, which leaves the caller with the slot's old list.
    void keep(const ReadRequest& request, std::vector<RunTag>& tags, Outcome outcome, std::span<const std::uint8_t> pdu)
    {
        store_.due = true;
        store_.request = request;
        store_.tags.swap(tags);
        store_.outcome = outcome;
        store_.pdu.assign(pdu.begin(), pdu.end());
    }

    struct Write {
        WriteRequest request;
        std::shared_ptr<WriteCompletion> completion;
    };

    // Going down also ends the queued writes, so that none is sent later on a new connection.
    void setConnected(bool connected)
    {
        std::vector<Write> dropped;
        {
            std::lock_guard lock(mutex_);
            connected_ = connected;
            if (!connected)
                dropped.swap(writes_);
        }
        // Finished outside the lock, so that a woken caller does not run into mutex_ still held.
        // The empty result is the one write also gives when it cannot queue.
        for (const Write& w : dropped)
            w.completion->finish({});
    }

    // Waits until `end` or a queued write; false when the thread stops.
    bool pauseForWrites(std::stop_token stop, Clock::time_point end)
    {
        std::unique_lock lock(mutex_);
        while (!stop.stop_requested()) {
            // True stands for a waiting write as well as for the end of the pause; run tells them
            // apart by the clock.
            if (!writes_.empty())
                return true;
            const Clock::time_point now = Clock::now();
            if (now >= end)
                return true;
            // Cut into slices of stopCheck because a stop request does not signal wake_. The loop
            // tests everything again, so a wake-up without cause does no harm.
            wake_.wait_until(lock, std::min(end, now + stopCheck));
        }
        return false;
    }

    // Sends the queued writes; false when the connection was lost or the thread stops.
    bool serveWrites(std::stop_token stop, const std::vector<PolledNode>& nodes)
    {
        for (;;) {
            Write w;
            {
                // The lock is held just to take one write out, so callers can queue more while
                // this one is on the line.
                std::lock_guard lock(mutex_);
                if (writes_.empty())
                    return true;
                w = std::move(writes_.front());
                writes_.erase(writes_.begin());
            }
            const End end = transactWrite(w, stop);
            // transactWrite finishes the completion itself when it returns good or mismatch; the
            // other endings are finished here, so each write is finished once.
            if (end == End::stopped) {
                w.completion->finish({});
                return false;
            }
            if (end == End::lost || end == End::timeout) {
                w.completion->finish({WriteStatus::timeout, 0});
                lost.fetch_add(1, std::memory_order_relaxed);
                loseConnection(nodes);
                return false;
            }
        }
    }

    End transactWrite(const Write& w, std::stop_token stop)
    {
        // Reads and writes draw on the same counter, so that a reply can be matched to its request
        // whichever kind it was. After 65535 comes 0.
        const std::uint16_t id = ++transactionId_;
        const std::vector<std::uint8_t> pdu = writePdu(w.request);
        std::array<std::uint8_t, maxFrameLength> frame{};
        const std::size_t length = pdu.empty() ? 0 : buildFrame(protocolTcp, id, frame, w.request.unit, pdu);
        // Nothing has been sent. Returning mismatch lets serveWrites go on to the next write with
        // the connection kept.
        if (length == 0) {
            w.completion->finish({});
            return End::mismatch;
        }
        MbapCheck check;
        const End end = exchange(std::span(frame).first(length), stop, check, nullptr, [&] {
            return checkMbapWriteReply(w.request, id, buffer_);
        });
        if (end != End::good)
            return end;
        if (check.status == MbapStatus::complete) {
            good.fetch_add(1, std::memory_order_relaxed);
            w.completion->finish({WriteStatus::confirmed, 0});
        } else if (check.status == MbapStatus::exception) {
            exceptions.fetch_add(1, std::memory_order_relaxed);
            w.completion->finish({WriteStatus::exception, check.exceptionCode});
        } else {
            mismatches.fetch_add(1, std::memory_order_relaxed);
            w.completion->finish({WriteStatus::badReply, 0});
        }
        consume(check.length);
        // An exception is a proper answer to the write and counts as good here.
        return check.status == MbapStatus::mismatch ? End::mismatch : End::good;
    }

    // Sends `frame` and waits for the whole reply of its transaction, which `check` judges in
    // the buffer: End::good with a complete, exception or mismatch verdict in `verdict` (its
    // bytes still in the buffer), else how the connection ended. The frames go to the line's
    // frame log; a read counts into the line's and `node`'s counters.
    template <class Check>
    End exchange(std::span<const std::uint8_t> frame, std::stop_token stop, MbapCheck& verdict,
                 const std::shared_ptr<NodeDiagnostics>& node, Check&& check)
    {
        // One deadline covers the send and all receives, so late replies or a trickle of bytes
        // cannot stretch the wait. With 1000 ms, a late reply after 900 ms leaves 100 ms for the
        // right one.
        const Clock::time_point deadline = Clock::now() + timing_.responseTimeout;
        const TcpConnection::Status sent = connection_.send(frame, deadline, stop);
        if (sent == TcpConnection::Status::stopped)
            return End::stopped;
        if (sent != TcpConnection::Status::ok)
            return End::lost;
        requests.fetch_add(1, std::memory_order_relaxed);
        const auto log = port_->frameLog();
        if (log)
            log->sent(frame);
        // The counters count reads, as on a serial line; a write (no node) is only logged.
        if (node) {
            port_->statistics().request();
            node->statistics.request();
        }
        // Has to come before the new reply is accepted, since readExchange keeps that one in the
        // same slot.
        flush();
        for (;;) {
            // The whole buffer is judged again after each piece. A 9-byte exception reply that
            // arrives as 5 and 4 bytes is incomplete after the first piece and judged in full
            // after the second.
            verdict = check();
            switch (verdict.status) {
            case MbapStatus::incomplete: {
                std::array<std::uint8_t, 260> piece{};
                const std::ptrdiff_t n = connection_.receive(piece, deadline, stop);
                if (n <= 0 && log && !stop.stop_requested())
                    log->received(buffer_, n < 0 ? "connection lost" : "time-out");
                if (n < 0)
                    return End::lost;
                // Zero bytes can mean the deadline or a stop request; asking the token keeps a
                // stop from being counted as a time-out.
                if (n == 0)
                    return stop.stop_requested() ? End::stopped : End::timeout;
                buffer_.insert(buffer_.end(), piece.begin(), piece.begin() + n);
                continue;
            }
            case MbapStatus::late:
                if (log)
                    log->received(replyBytes(verdict), "late reply");
                late.fetch_add(1, std::memory_order_relaxed);
                port_->statistics().badFrame(FrameFault::mismatch);
                if (node)
                    node->statistics.badFrame(FrameFault::mismatch);
                // Takes out just the late reply; bytes behind it stay and are judged in the next
                // turn.
                consume(verdict.length);
                continue;
            case MbapStatus::broken:
                if (log)
                    log->received(buffer_, "broken frame");
                // Where the next frame begins can no longer be told, so the connection is given up
                // and loseConnection clears the buffer.
                return End::lost;
            default:
                if (log) {
                    std::string outcome = "another unit or function";
                    if (verdict.status == MbapStatus::complete)
                        outcome = "good";
                    else if (verdict.status == MbapStatus::exception)
                        outcome = "exception " + std::to_string(buffer_.size() > 8 ? buffer_[8] : 0);
                    log->received(replyBytes(verdict), outcome);
                }
                return End::good;
            }
        }
    }

    // The bytes of the reply that `verdict` judged.
    std::span<const std::uint8_t> replyBytes(const MbapCheck& verdict) const
    {
        // Capped at what has arrived, because first() with a larger count is undefined.
        return std::span(buffer_).first(std::min(verdict.length, buffer_.size()));
    }

    void run(std::stop_token stop)
    {
        // Read once for the life of the thread, so a later change of the port's address is not
        // followed by this Link. Text that does not parse leaves no value, which pass treats as a
        // failed connect.
        const std::optional<std::uint32_t> address = transport::parseIpv4(port_->getIpAddress());
        const std::int32_t tcpPort = port_->getTcpPort();
        while (!stop.stop_requested()) {
            std::vector<PolledNode> nodes;
            {
                std::lock_guard lock(mutex_);
                // Copied, so that setNodes need not wait for a pass to end; a new list takes
                // effect with the next pass.
                nodes = nodes_;
            }
            if (!nodes.empty())
                pass(stop, nodes, address, tcpPort);
            // Counted from the end of the pass: a pass of 300 ms with a pause of 100 ms starts
            // every 400 ms.
            const Clock::time_point next = Clock::now() + timing_.afterPass;
            // After a write is served the pause goes on to the same end. A write that comes just
            // as the time runs out stays queued for the next round, and a lost connection ends the
            // pause early.
            while (pauseForWrites(stop, next) && Clock::now() < next)
                if (!serveWrites(stop, nodes))
                    break;
        }
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        // Releases the callers still waiting in write for a queued request.
        setConnected(false);
        connection_.close();
    }

    // Every tag read through the connection: 0x18, values kept.
    void markAll(const std::vector<PolledNode>& nodes)
    {
        for (const PolledNode& node : nodes)
            storeOutcome(space_, tagsOf(node), Outcome::timeout, nullptr);
    }

    // Flushes first so that markAll has the last word; a good reply stored afterwards would cover
    // the time-out quality. The buffer is cleared because old bytes would be taken for the start
    // of a reply on the next connection. A failed connect comes through here too, which starts its
    // backoff.
    void loseConnection(const std::vector<PolledNode>& nodes)
    {
        flush();
        connection_.close();
        setConnected(false);
        buffer_.clear();
        backoff_.failed(Clock::now());
        markAll(nodes);
    }

    void pass(std::stop_token stop, const std::vector<PolledNode>& nodes, std::optional<std::uint32_t> address,
              std::int32_t tcpPort)
    {
        if (!connection_.isOpen()) {
            // Until the next attempt is due, the tags keep what loseConnection stored.
            if (!backoff_.due(Clock::now()))
                return;
            // A missing address or an invalid port number fails without an attempt on the network,
            // then takes the same path as a refused connection.
            const TcpConnection::Status status =
                address && transport::isTcpPort(tcpPort)
                    ? connection_.connect(*address, static_cast<std::uint16_t>(tcpPort), stop, timing_.connectTimeout)
                    : TcpConnection::Status::failed;
            if (status == TcpConnection::Status::stopped)
                return;
            if (status != TcpConnection::Status::ok) {
                connectFailures.fetch_add(1, std::memory_order_relaxed);
                port_->statistics().reopen();
                port_->statistics().error(L"The connection cannot be made");
                loseConnection(nodes);
                return;
            }
            connects.fetch_add(1, std::memory_order_relaxed);
            port_->statistics().reopen();
            setConnected(true);
        }
        // Taken after the connect, so that connecting does not count into the pass time.
        const Clock::time_point begin = Clock::now();
        for (const PolledNode& node : nodes) {
            // A node set aside costs the connection nothing until its time is up; then one
            // request tries it.
            const SetAside::State aside =
                node.diagnostics ? node.diagnostics->setAside.state(Clock::now()) : SetAside::State::polled;
            if (aside == SetAside::State::setAside) {
                storeOutcome(space_, tagsOf(node), Outcome::timeout, nullptr);
                continue;
            }
            std::vector<RunChild> runChildren;
            runChildren.reserve(node.children.size());
            for (const PolledChild& child : node.children)
                runChildren.push_back(runChildOf(child));
            // The unit id is the low 8 bits of the slave number: 257 gives 1.
            const auto unit = static_cast<std::uint8_t>(node.slave & 0xFF);
            const std::vector<ReadRun> runs = groupRuns(runChildren);
            for (std::size_t r = 0; r < runs.size(); ++r) {
                const ReadRun& run = runs[r];
                // The state was read before the loop, so even when the trial request is answered
                // the node's other runs wait for the next pass.
                if (r > 0 && aside == SetAside::State::retry)
                    break;
                // Served before each run, so a write waits for one read at most, not for the whole
                // pass. On false the write path has already dealt with the connection.
                if (!serveWrites(stop, nodes))
                    return;
                std::vector<RunTag> tags;
                tags.reserve(run.members.size());
                // The members index runChildren, which was filled in the order of node.children,
                // so the same index fits both.
                for (const std::size_t i : run.members)
                    tags.push_back(runTagOf(node.children[i]));
                const End end = transact({unit, run.function, run.start, run.quantity}, tags, stop, node.diagnostics);
                if (end == End::stopped) {
                    flush();
                    return;
                }
                if (end == End::lost || end == End::timeout) {
                    lost.fetch_add(1, std::memory_order_relaxed);
                    loseConnection(nodes);
                    return;
                }
                // A connect alone does not reset the backoff; a good or exception reply does. A
                // device that accepts connections but never answers is therefore still held back.
                if (end != End::mismatch)
                    backoff_.succeeded();
            }
        }
        // The last reply of a pass has no next request to set off its storing.
        flush();
        passNanoseconds.fetch_add(std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - begin).count(),
                                  std::memory_order_relaxed);
        passes.fetch_add(1, std::memory_order_relaxed);
    }

    End transact(const ReadRequest& request, std::vector<RunTag>& tags, std::stop_token stop,
                 const std::shared_ptr<NodeDiagnostics>& node)
    {
        const Clock::time_point begun = Clock::now();
        const End end = readExchange(request, tags, stop, node);
        const auto elapsed = Clock::now() - begun;
        const auto count = [&](LinkStatistics& s) {
            switch (end) {
            case End::good:
                s.good(elapsed);
                break;
            case End::exception:
                s.exception(exceptionCode_, elapsed);
                break;
            case End::mismatch:
                s.badFrame(FrameFault::unit);
                break;
            case End::timeout:
                s.timeout();
                break;
            case End::lost:
                s.error(L"The connection was lost");
                break;
            case End::stopped:
                break;
            }
        };
        count(port_->statistics());
        if (node) {
            count(node->statistics);
            // An exception or a mismatch also shows that the unit responds. A lost connection or a
            // stop says nothing about the unit and leaves its state alone.
            if (end == End::timeout)
                node->setAside.timedOut(Clock::now());
            else if (end != End::lost && end != End::stopped)
                node->setAside.answered();
        }
        return end;
    }

    End readExchange(const ReadRequest& request, std::vector<RunTag>& tags, std::stop_token stop,
                     const std::shared_ptr<NodeDiagnostics>& node)
    {
        const std::uint16_t id = ++transactionId_;
        const auto pdu = readPdu(request.function, request.start, request.quantity);
        std::array<std::uint8_t, readPduLength + tcpOverhead> frame{};
        const std::size_t length = buildFrame(protocolTcp, id, frame, request.unit, pdu);
        MbapCheck check;
        const End end = exchange(std::span(frame).first(length), stop, check, node,
                                 [&] { return checkMbapReply(request, id, buffer_); });
        if (end != End::good)
            return end;
        switch (check.status) {
        case MbapStatus::complete:
            // Kept before consume, which erases these bytes from the buffer.
            keep(request, tags, Outcome::good, mbapPdu(buffer_));
            consume(check.length);
            good.fetch_add(1, std::memory_order_relaxed);
            return End::good;
        case MbapStatus::exception:
            // The MBAP header fills bytes 0 to 6, the function is byte 7 and the exception code
            // byte 8: 00 05 00 00 00 03 01 83 02 gives code 2.
            exceptionCode_ = buffer_.size() > 8 ? buffer_[8] : std::uint8_t{0};
            keep(request, tags, Outcome::exception, {});
            consume(check.length);
            exceptions.fetch_add(1, std::memory_order_relaxed);
            return End::exception;
        default:
            keep(request, tags, Outcome::badFrame, {});
            consume(check.length);
            mismatches.fetch_add(1, std::memory_order_relaxed);
            return End::mismatch;
        }
    }

    void consume(std::size_t count)
    {
        buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(std::min(count, buffer_.size())));
    }

    const std::shared_ptr<ModbusPort> port_;
    const TcpTiming timing_;
    // Must outlive the thread. It is set when the Link is made; a later update with another space
    // does not change it.
    AddressSpace& space_;
    TcpConnection connection_;
    transport::ReopenBackoff backoff_;
    std::uint16_t transactionId_ = 0;
    // Set by readExchange before transact reads it for the statistics.
    std::uint8_t exceptionCode_ = 0;
    std::vector<std::uint8_t> buffer_; // what arrived and is not yet taken, one frame at most
    Store store_;

    fxl::os::win32::SrwLock mutex_; // nodes_, writes_, connected_, stopping_
    std::vector<PolledNode> nodes_;
    fxl::os::win32::ConditionVariable wake_;
    std::vector<Write> writes_;
    bool connected_ = false;
    bool stopping_ = false;
    std::jthread thread_; // last: stopped and joined before the rest goes
};

TcpPolling::TcpPolling(TcpTiming timing) : timing_(timing) {}

TcpPolling::~TcpPolling()
{
    stop();
}

void TcpPolling::update(const std::vector<PolledNode>& nodes, AddressSpace& space)
{
    std::unordered_map<const ModbusPort*, std::pair<std::shared_ptr<ModbusPort>, std::vector<PolledNode>>> byPort;
    for (const PolledNode& node : nodes) {
        std::shared_ptr<ModbusPort> port = node.port.lock();
        if (!port || port->getProtocol() != protocolTcp)
            continue;
        auto& entry = byPort[port.get()];
        entry.first = port;
        entry.second.push_back(node);
    }
    std::vector<std::shared_ptr<Link>> finished;
    {
        std::lock_guard lock(mutex_);
        for (auto& [key, entry] : byPort) {
            // The key is a bare pointer, but the Link holds its port, so the address cannot pass
            // to another port while the entry exists.
            std::shared_ptr<Link>& link = links_[key];
            if (!link) {
                link = std::make_shared<Link>(entry.first, timing_, space);
                link->setNodes(std::move(entry.second));
                link->start();
            } else {
                link->setNodes(std::move(entry.second));
            }
        }
        // A port without nodes in this list stops being read, but its thread and connection stay
        // until release or stop.
        for (auto& [key, link] : links_)
            if (!byPort.contains(key))
                link->setNodes({});
        finished.swap(retired_);
    }
    // Joined outside the lock, since a thread may take a while to notice its stop and write and
    // counters need mutex_ meanwhile.
    for (const auto& link : finished)
        link->join();
}

WriteResult TcpPolling::write(const std::shared_ptr<ModbusPort>& port, const WriteRequest& request)
{
    // This copy keeps the Link alive if release takes it out of the table during the write.
    std::shared_ptr<Link> link;
    {
        std::lock_guard lock(mutex_);
        if (const auto it = links_.find(port.get()); it != links_.end())
            link = it->second;
    }
    // Shared by both sides, so the thread can still finish it after the caller has stopped
    // waiting.
    const auto completion = std::make_shared<WriteCompletion>();
    if (!link || !link->queueWrite(request, completion))
        return {};
    // A read under way first, then the write, each within the response time-out.
    return completion->wait(Clock::now() + 2 * timing_.responseTimeout + stopCheck);
}

void TcpPolling::release(const std::shared_ptr<ModbusPort>& port)
{
    std::lock_guard lock(mutex_);
    const auto it = links_.find(port.get());
    if (it == links_.end())
        return;
    it->second->requestStop();
    // Kept so that the join can wait for the next update or stop, and release returns without
    // waiting for the thread.
    retired_.push_back(std::move(it->second));
    links_.erase(it);
}

void TcpPolling::stop()
{
    std::vector<std::shared_ptr<Link>> all;
    {
        // Emptying both lists under the lock makes a second call harmless, such as the
        // destructor's after an explicit stop.
        std::lock_guard lock(mutex_);
        for (auto& [key, link] : links_)
            all.push_back(std::move(link));
        links_.clear();
        for (auto& link : retired_)
            all.push_back(std::move(link));
        retired_.clear();
    }
    // All are asked before any is joined, so the threads wind down side by side and the wait is
    // about that of the slowest, not the sum.
    for (const auto& link : all)
        link->requestStop();
    for (const auto& link : all)
        link->join();
}

TcpCounters TcpPolling::counters() const
{
    TcpCounters c;
    std::lock_guard lock(mutex_);
    // Sums the links now in the table, so a released port takes its counts with it and the totals
    // can fall. The values are loaded one by one while the threads run and need not belong to the
    // same instant.
    for (const auto& [key, link] : links_) {
        const auto get = [](const std::atomic<std::uint64_t>& a) { return a.load(std::memory_order_relaxed); };
        c.passes += get(link->passes);
        c.requests += get(link->requests);
        c.good += get(link->good);
        c.exceptions += get(link->exceptions);
        c.mismatches += get(link->mismatches);
        c.lateReplies += get(link->late);
        c.connects += get(link->connects);
        c.connectFailures += get(link->connectFailures);
        c.lostConnections += get(link->lost);
        c.passTime += std::chrono::nanoseconds(link->passNanoseconds.load(std::memory_order_relaxed));
    }
    return c;
}

} // namespace ferrox::modbus
