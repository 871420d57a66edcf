/*
 * Polls Modbus RTU nodes, stores the replies in the address space and lets client writes share the
 * same lines. runRequests walks the nodes and sends a request for each run of tags, runResponses
 * collects replies that are due, and write sends a client's request between the reads. A port's
 * PortSchedule holds its pending transaction, and its turn keeps two senders apart; whoever sees
 * the transaction end passes it to apply or finishWrite. mutex_ guards the schedule map and
 * begun_, while work_ wakes the response side when a request begins. TCP ports are left to
 * TcpPolling.
 */
#include "ferrox/acquisition/polling.h"

#include "ferrox/modbus/line_timing.h"
#include "ferrox/transport/modbus_port.h"
#include "ferrox/modbus/read_runs.h"
#include "ferrox/acquisition/tag_value.h"
#include "ferrox/acquisition/tcp_polling.h"

#include <windows.h>

#include <algorithm>
#include <array>
#include <string>
#include <thread>

namespace ferrox::modbus {
namespace {

using Clock = std::chrono::steady_clock;

// How often the response side looks at a line whose reply is due but not yet whole.
constexpr std::chrono::milliseconds serviceInterval{1};
// How often, and for how long after the reply can first be whole, the request side looks at the
// line itself before its next request on it: a device starts its reply a little after the
// request, and the response side's next look may come a millisecond after the last byte.
constexpr std::chrono::microseconds replyLook{250};
constexpr std::chrono::milliseconds replyWindow{5};

// A read request has the same length whatever it asks for, so one constant serves the timing of
// all of them.
constexpr std::size_t requestLength = readPduLength + rtuOverhead;

// The function holds a reference to the port, so it must not be kept longer than the port lives.
PortSchedule::Receive receiverOf(ModbusPort& port)
{
    return [&port](std::span<std::uint8_t> into) { return port.receive(into); };
}

// The node's tags while its port is down: their values stay, their quality says why.
void markPortDown(const PolledNode& node, AddressSpace& space)
{
    for (const PolledChild& child : node.children)
        if (child.objectType >= functionReadCoils && child.objectType <= functionReadInputRegisters)
            markTagQuality(space, child.itemId, qualityCommFailure, child.leaf.get());
}

// Counts a transaction's end for its line and its node; a node that answered in any way is
// polled again, one that timed out may be set aside.
void countOutcome(const PortSchedule::Finished& f)
{
    const auto elapsed = f.endedAt - f.transaction.begunAt;
    // One function for both the line's and the node's statistics, so the two count an outcome
    // alike.
    const auto count = [&](LinkStatistics& s) {
        switch (f.outcome) {
        case Outcome::good:
            s.good(elapsed);
            break;
        case Outcome::exception:
            // An exception reply is unit, function, code, so the code is the third byte. A shorter
            // frame counts as code 0.
            s.exception(f.frame.size() > 2 ? f.frame[2] : std::uint8_t{0}, elapsed);
            break;
        case Outcome::badFrame:
            s.badFrame(frameFaultOf(f.fault));
            break;
        case Outcome::timeout:
            s.timeout();
            break;
        }
    };
    if (f.transaction.port)
        count(f.transaction.port->statistics());
    if (const auto& node = f.transaction.node) {
        count(node->statistics);
        if (f.outcome == Outcome::timeout)
            node->setAside.timedOut(f.endedAt);
        else
            node->setAside.answered();
    }
}

// How a transaction ended, for the frame log.
std::string outcomeText(const PortSchedule::Finished& f)
{
    switch (f.outcome) {
    case Outcome::good:
        return "good";
    case Outcome::exception:
        return "exception " + std::to_string(f.frame.size() > 2 ? f.frame[2] : 0);
    case Outcome::badFrame:
        switch (frameFaultOf(f.fault)) {
        case FrameFault::crc: return "CRC error";
        case FrameFault::unit: return "another unit or function";
        default: return "wrong length";
        }
    case Outcome::timeout:
        break;
    }
    return "time-out";
}

void logReply(const PortSchedule::Finished& f)
{
    if (!f.transaction.port)
        return;
    // A bad frame logs the bytes as they came, which are kept in `garbled`; the other outcomes log
    // `frame`.
    if (const auto log = f.transaction.port->frameLog())
        log->received(f.outcome == Outcome::badFrame ? f.garbled : f.frame, outcomeText(f));
}

void logRequest(ModbusPort& port, const ReadRequest& r)
{
    const auto log = port.frameLog();
    if (!log)
        return;
    // The frame is built a second time for the log, because sendRead gives back only the number of
    // bytes. The array has room for the TCP form, and the length returned cuts it to what was
    // built.
    std::array<std::uint8_t, readPduLength + tcpOverhead> frame{};
    const std::size_t length = port.buildFrame(frame, r.unit, readPdu(r.function, r.start, r.quantity));
    log->sent(std::span(frame).first(length));
}

// Both the line's and the node's statistics.
template <typename Count>
void countBoth(ModbusPort& port, const std::shared_ptr<NodeDiagnostics>& node, Count count)
{
    count(port.statistics());
    if (node)
        count(node->statistics);
}

// Sleeps `duration` at the system's own grain (100 ns units): std::this_thread::sleep_for
// sleeps whole milliseconds here, which would lengthen each pause after a request by up to one.
void sleepFinely(Clock::duration duration)
{
    using Delay = LONG(WINAPI*)(BOOLEAN alertable, LARGE_INTEGER* interval);
    // Looked up once, on the first call. If the function is not found, sleep_for does the waiting.
    static const auto delay = reinterpret_cast<Delay>(
        reinterpret_cast<void*>(::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "NtDelayExecution")));
    if (!delay) {
        std::this_thread::sleep_for(duration);
        return;
    }
    using Ticks = std::chrono::duration<LONGLONG, std::ratio<1, 10'000'000>>;
    LARGE_INTEGER interval;
    // A negative interval means a time from now on. Rounding up never shortens the wait, and the
    // least is one tick: 250 microseconds become -2500.
    interval.QuadPart = -std::max<LONGLONG>(1, std::chrono::ceil<Ticks>(duration).count()); // relative
    delay(FALSE, &interval);
}

SetAside::State setAsideState(const PolledNode& node)
{
    // Without diagnostics there is nothing that could set the node aside, so it is polled in every
    // pass.
    return node.diagnostics ? node.diagnostics->setAside.state(Clock::now()) : SetAside::State::polled;
}

} // namespace

RunChild runChildOf(const PolledChild& child)
{
    // A value in registers takes as many as its format needs, two for a 32-bit one; a coil or
    // discrete input takes one bit.
    const bool registers = child.objectType == functionReadHoldingRegisters || child.objectType == functionReadInputRegisters;
    return {child.objectType, child.address, registers ? registerCount(child.format) : std::uint16_t{1}};
}

RunTag runTagOf(const PolledChild& child)
{
    return {child.itemId, static_cast<std::uint16_t>(child.address), child.format, child.leaf};
}

void resolveLeaves(std::vector<PolledNode>& nodes, const AddressSpace& space)
{
    // Keeps the leaf that was looked up with its child; runTagOf and markPortDown hand it on
    // together with the item id.
    for (PolledNode& node : nodes)
        for (PolledChild& child : node.children)
            child.leaf = resolveLeaf(space, child.itemId);
}

// Waits in slices of at most stopCheck, so a stop is noticed within about one slice. Returns true
// when the whole time has passed and false on a stop; a zero or negative duration returns true at
// once unless a stop was asked for.
bool pause(std::stop_token stop, Clock::duration duration)
{
    const Clock::time_point end = Clock::now() + duration;
    while (!stop.stop_requested()) {
        const Clock::duration left = end - Clock::now();
        if (left <= Clock::duration::zero())
            return true;
        sleepFinely(std::min<Clock::duration>(left, stopCheck));
    }
    return false;
}

Polling::Polling(PollingTiming timing)
    : timing_(timing), tcp_(std::make_unique<TcpPolling>(TcpTiming{timing.afterPass}))
{
}

// Defined here because unique_ptr needs the complete TcpPolling to delete it.
Polling::~Polling() = default;

std::shared_ptr<PortSchedule> Polling::scheduleFor(const std::shared_ptr<ModbusPort>& port)
{
    std::lock_guard lock(mutex_);
    Entry& entry = schedules_[port.get()];
    // A new port object may take the address of one that is gone.
    if (!entry.schedule || entry.port.lock() != port) {
        entry.port = port;
        // The gap between frames comes from the baud rate at this moment; the schedule keeps it
        // for as long as it is used.
        entry.schedule = std::make_shared<PortSchedule>(frameGap(port->getBaudRate()));
    }
    return entry.schedule;
}

void Polling::pruneSchedules()
{
    std::lock_guard lock(mutex_);
    // An entry goes only when its port is gone and nothing is pending, so a transaction under way
    // does not lose its schedule.
    std::erase_if(schedules_, [](const auto& item) {
        return item.second.port.expired() && !item.second.schedule->pending();
    });
}

// Hands out shared pointers, so the caller can serve the ports without holding mutex_ while the
// ports and their schedules stay alive.
std::vector<Polling::Active> Polling::activeSchedules()
{
    std::vector<Active> active;
    std::lock_guard lock(mutex_);
    for (auto& [key, entry] : schedules_) {
        if (!entry.schedule->pending())
            continue;
        if (auto port = entry.port.lock())
            active.push_back({std::move(port), entry.schedule});
    }
    return active;
}

void Polling::releasePort(const std::shared_ptr<ModbusPort>& port)
{
    if (!port)
        return;
    if (port->getProtocol() == protocolTcp) {
        tcp_->release(port);
        port->close();
        return;
    }
    std::shared_ptr<PortSchedule> schedule;
    {
        std::lock_guard lock(mutex_);
        // The address alone does not prove that the entry belongs to this port, so the stored weak
        // pointer is compared too.
        if (const auto it = schedules_.find(port.get()); it != schedules_.end() && it->second.port.lock() == port)
            schedule = it->second.schedule;
    }
    // When retire() returns false, a transaction is still under way and the port stays open for
    // it. Whoever ends that transaction closes the port: apply, finishWrite or closeReleased.
    if (!schedule || schedule->retire())
        port->close();
}

void Polling::closeReleased()
{
    // The schedules are copied first, so mutex_ is free while transactions are ended and ports
    // closed.
    std::vector<std::shared_ptr<PortSchedule>> schedules;
    {
        std::lock_guard lock(mutex_);
        for (const auto& [key, entry] : schedules_)
            schedules.push_back(entry.schedule);
    }
    for (const auto& schedule : schedules)
        if (const auto finished = schedule->endRetired()) {
            // A client may still be waiting for this write; it is told now instead of waiting for
            // its deadline.
            if (const auto& completion = finished->transaction.completion)
                completion->finish({WriteStatus::unavailable, 0});
            finished->transaction.port->close();
        }
}

void Polling::finishWrite(const PortSchedule::Finished& finished)
{
    // The waiting writer gets its result first. After that a port released meanwhile is closed,
    // which releasePort left to the end of the transaction.
    finished.transaction.completion->finish(writeResultOf(finished.outcome, finished.frame, finished.retired));
    if (finished.retired && finished.transaction.port)
        finished.transaction.port->close();
}

void Polling::apply(const PortSchedule::Finished& finished, AddressSpace& space)
{
    // Only writes carry a completion. They have no tags to store and leave before the counting
    // below, so good_, timeouts_ and the node's set-aside state speak of reads alone, while
    // requests_ counts writes as well.
    if (finished.transaction.completion) {
        finishWrite(finished);
        return;
    }
    if (finished.retired) {
        // Its node and tags are gone: nothing to store.
        if (finished.transaction.port)
            finished.transaction.port->close();
        return;
    }
    countOutcome(finished);
    logReply(finished);
    switch (finished.outcome) {
    case Outcome::good:
        good_.fetch_add(1, std::memory_order_relaxed);
        break;
    case Outcome::exception:
        exceptions_.fetch_add(1, std::memory_order_relaxed);
        break;
    case Outcome::badFrame:
        badFrames_.fetch_add(1, std::memory_order_relaxed);
        break;
    case Outcome::timeout:
        timeouts_.fetch_add(1, std::memory_order_relaxed);
        break;
    }
    replyBytes_.fetch_add(finished.frame.size(), std::memory_order_relaxed);
    // `reply` is empty for every outcome but good, and also when the frame does not pass the check
    // against its request; storeOutcome then gets a null pointer and the outcome. The pointer is
    // valid only during that call.
    const auto reply = finished.outcome == Outcome::good
                           ? GoodResponse::check(finished.transaction.request, finished.frame)
                           : std::nullopt;
    storeOutcome(space, finished.transaction.tags, finished.outcome, reply ? &*reply : nullptr);
}

void Polling::portFailed(const std::shared_ptr<ModbusPort>& port, const std::shared_ptr<NodeDiagnostics>& node)
{
    countBoth(*port, node, [](LinkStatistics& s) { s.error(L"The port took no request"); });
    // Dropping the port makes isOpen() the sign for the next pass to try reopen(), and the failure
    // noted below decides how soon that may be. A write passes no node, so then only the line's
    // statistics get the error.
    port->drop();
    writeFailures_.fetch_add(1, std::memory_order_relaxed);
    std::lock_guard lock(mutex_);
    if (const auto it = schedules_.find(port.get()); it != schedules_.end())
        it->second.backoff.failed(Clock::now());
}

bool Polling::reopen(const std::shared_ptr<ModbusPort>& port, const PortSchedule& schedule,
                     const std::shared_ptr<NodeDiagnostics>& node)
{
    {
        // The backoff decides whether a try is due yet; until then the caller marks the tags and
        // moves on. A released port is not opened again.
        std::lock_guard lock(mutex_);
        const auto it = schedules_.find(port.get());
        if (it == schedules_.end() || schedule.retired() || !it->second.backoff.due(Clock::now()))
            return false;
    }
    countBoth(*port, node, [](LinkStatistics& s) { s.reopen(); });
    // Opening can take long, so it runs without mutex_. The entry is therefore looked up again
    // afterwards, as it may have changed.
    bool opened = port->reopen();
    if (!opened)
        countBoth(*port, node, [](LinkStatistics& s) { s.error(L"The port cannot be opened"); });
    // releasePort may have run while the port was being opened. Without this second look the port
    // would stay open with nobody left to close it.
    if (opened && schedule.retired()) {
        // Its node went meanwhile.
        port->close();
        opened = false;
    }
    std::lock_guard lock(mutex_);
    if (const auto it = schedules_.find(port.get()); it != schedules_.end()) {
        if (opened)
            it->second.backoff.succeeded();
        else
            it->second.backoff.failed(Clock::now());
    }
    // Counts the successes only; the statistics above counted the attempt.
    if (opened)
        reopens_.fetch_add(1, std::memory_order_relaxed);
    return opened;
}

void Polling::pollNode(const PolledNode& node, std::stop_token stop, AddressSpace& space)
{
    if (node.children.empty())
        return;
    // The node does not own its port; the shared pointer taken here keeps it alive through this
    // pass over the node.
    const std::shared_ptr<ModbusPort> port = node.port.lock();
    if (!port || port->getProtocol() != protocolRtu)
        return;
    std::vector<RunChild> runChildren;
    runChildren.reserve(node.children.size());
    // One entry per child and in the same order, because run.members holds indexes that are used
    // on node.children below.
    for (const PolledChild& child : node.children)
        runChildren.push_back(runChildOf(child));
    const std::vector<ReadRun> runs = groupRuns(runChildren);
    if (runs.empty())
        return;

    // A node set aside keeps its tags at 0x18 and costs the line nothing until its time is up;
    // then one request tries it.
    const SetAside::State aside = setAsideState(node);
    if (aside == SetAside::State::setAside) {
        markPortDown(node, space);
        return;
    }
    const std::shared_ptr<PortSchedule> schedule = scheduleFor(port);
    if (!port->isOpen() && !reopen(port, *schedule, node.diagnostics)) {
        markPortDown(node, space);
        return;
    }
    const auto receive = receiverOf(*port);
    const auto unit = static_cast<std::uint8_t>(node.slave & 0xFF);
    for (std::size_t r = 0; r < runs.size(); ++r) {
        const ReadRun& run = runs[r];
        // The turn is held until the request is written, so a client's write cannot get between
        // the checks and the sending.
        auto turn = schedule->takeTurn(stop, false);
        if (!turn)
            return;
        // Collects the reply of the run before, if it is still out. awaitIdle then waits for
        // whatever is left, and a transaction that it ends must be applied here, or its outcome
        // would be lost.
        takeReply(*port, *schedule, stop, space);
        std::optional<PortSchedule::Finished> expired;
        const bool idle = schedule->awaitIdle(stop, expired);
        if (expired)
            apply(*expired, space);
        if (!idle)
            return;
        // The port may have been dropped or closed while this thread waited for the turn or the
        // reply.
        if (!port->isOpen()) {
            markPortDown(node, space);
            return;
        }
        // The state is asked again before each run, since a time-out just applied may have set the
        // node aside in the middle of the pass.
        if ((r > 0 && aside == SetAside::State::retry) || setAsideState(node) == SetAside::State::setAside) {
            markPortDown(node, space);
            return;
        }

        Transaction transaction;
        transaction.request = {unit, run.function, run.start, run.quantity};
        transaction.tags.reserve(run.members.size());
        for (const std::size_t i : run.members)
            transaction.tags.push_back(runTagOf(node.children[i]));
        const std::size_t replyLength = rtuReplyLength(transaction.request);
        const std::uint32_t baud = port->getBaudRate();
        // The wire time covers request and reply together, as both have to pass the line before a
        // reply can be whole.
        transaction.wire = wireTime(baud, requestLength + replyLength);
        transaction.timeout = responseTimeout(baud, requestLength, replyLength);
        transaction.port = port;
        transaction.node = node.diagnostics;
        // The schedule's count only grows, so the difference around begin() is what this one call
        // threw away.
        const std::uint64_t lateBefore = schedule->lateBytes();
        // The transaction is entered before the request goes out, so a quick reply already finds
        // it. It is moved from here and must not be used afterwards.
        const bool begun = schedule->begin(std::move(transaction), receive, stop);
        const std::uint64_t late = schedule->lateBytes() - lateBefore;
        lateBytes_.fetch_add(late, std::memory_order_relaxed);
        countBoth(*port, node.diagnostics, [late](LinkStatistics& s) { s.lateBytes(late); });
        if (!begun)
            return;
        {
            // begun_ changes under the mutex that the response side waits with; otherwise that
            // side could check the count, miss the change and sleep on.
            std::lock_guard lock(mutex_);
            ++begun_;
        }
        work_.notify_all();

        const std::size_t sent = port->sendRead(run.function, unit, run.start, run.quantity);
        // The pause runs from the moment the port reports the request written.
        const Clock::time_point written = Clock::now();
        if (sent == 0) {
            // A port that takes no request (a serial adapter pulled out) is given up until it
            // opens again: no tag of it may keep a good quality meanwhile.
            schedule->cancel();
            portFailed(port, node.diagnostics);
            markPortDown(node, space);
            return;
        }
        requests_.fetch_add(1, std::memory_order_relaxed);
        requestBytes_.fetch_add(sent, std::memory_order_relaxed);
        countBoth(*port, node.diagnostics, [](LinkStatistics& s) { s.request(); });
        logRequest(*port, {unit, run.function, run.start, run.quantity});
        schedule->sent();
        // Given up before the pause, so that a client's write can use the line in the meantime.
        turn.unlock();
        // Waits only for what is left: with 10 ms after a request and 1 ms already spent on
        // counting and logging, 9 ms remain. If nothing is left, it goes on at once.
        if (!pause(stop, written + timing_.afterRequest - Clock::now()))
            return;
    }
}

void Polling::takeReply(ModbusPort& port, PortSchedule& schedule, std::stop_token stop, AddressSpace& space)
{
    const auto receive = receiverOf(port);
    std::optional<Clock::time_point> until;
    while (!stop.stop_requested()) {
        const Clock::time_point now = Clock::now();
        // Gives the time at which the reply can first be whole, or nothing when no transaction is
        // pending.
        const auto due = schedule.nextService(now, Clock::duration::zero());
        if (!due)
            return;
        if (*due > now) {
            sleepFinely(std::min<Clock::duration>(*due - now, stopCheck));
            continue;
        }
        // The window opens at the first look at a reply that is due, not at the call, so the wait
        // before that does not use it up.
        if (!until)
            until = now + replyWindow;
        // The port is looked at before the window is checked, so a reply that came in the last
        // interval is still taken. At 250 microseconds a look, 5 ms give about 20 looks.
        if (const auto finished = schedule.service(receive, now)) {
            apply(*finished, space);
            return;
        }
        // A device that has not answered by then is left to the response side and its time-out.
        if (now >= *until)
            return;
        sleepFinely(replyLook);
    }
}

bool Polling::awaitRead(ModbusPort& port, PortSchedule& schedule, Clock::time_point limit)
{
    // The writer takes the read's reply itself as soon as it is whole, as the response side
    // would at its next look; the read ends by its own time-out at the latest.
    const auto receive = receiverOf(port);
    while (schedule.pending() && Clock::now() < limit) {
        // Set only while runResponses runs. Without it a reply has nowhere to be stored, so the
        // loop ends and only the wait for an idle line is left.
        AddressSpace* const space = space_.load();
        if (!space)
            break;
        if (const auto finished = schedule.service(receive, Clock::now()))
            apply(*finished, *space);
        else
            std::this_thread::yield();
    }
    return schedule.awaitIdleUntil(limit);
}

// Sends a client's write and waits for its end, on the client's own thread. A write that cannot be
// sent, for want of a port, a request or a free line, returns a default WriteResult.
WriteResult Polling::write(const std::shared_ptr<ModbusPort>& port, const WriteRequest& request)
{
    if (!port)
        return {};
    if (port->getProtocol() == protocolTcp)
        return tcp_->write(port, request);
    const std::vector<std::uint8_t> pdu = writePdu(request);
    if (pdu.empty() || port->getProtocol() != protocolRtu || !port->isOpen())
        return {};
    const std::shared_ptr<PortSchedule> schedule = scheduleFor(port);
    const std::uint32_t baud = port->getBaudRate();
    const std::size_t requestBytes = pdu.size() + rtuOverhead;
    const auto timeout = responseTimeout(baud, requestBytes, writeReplyLength);
    // Shared by the transaction and this call, so it still exists for the side that finishes it if
    // this call stops waiting first.
    const auto completion = std::make_shared<WriteCompletion>();
    Clock::time_point deadline;
    {
        // The empty stop token never asks for a stop, so a stop of the polling does not end this
        // wait through it.
        const auto turn = schedule->takeTurn({}, true);
        // Checked once the turn is held, because the port may have been released or dropped during
        // the wait. A read under way gets the time-out and the turnaround to finish.
        if (schedule->retired() || !awaitRead(*port, *schedule, Clock::now() + timeout + deviceTurnaround) ||
            !port->isOpen())
            return {};
        Transaction transaction;
        transaction.request = {request.unit, request.function, request.start,
                               static_cast<std::uint16_t>(request.values.size())};
        transaction.write = request;
        transaction.completion = completion;
        transaction.wire = wireTime(baud, requestBytes + writeReplyLength);
        transaction.timeout = timeout;
        transaction.port = port;
        const std::uint64_t lateBefore = schedule->lateBytes();
        const bool begun = schedule->begin(std::move(transaction), receiverOf(*port));
        lateBytes_.fetch_add(schedule->lateBytes() - lateBefore, std::memory_order_relaxed);
        if (!begun)
            return {};
        deadline = Clock::now() + timeout;
        {
            std::lock_guard lock(mutex_);
            ++begun_;
        }
        work_.notify_all();
        // The turn ends with this block, before the wait for the echo, so the wait does not keep
        // it from others.
        const std::size_t sent = port->sendPdu(request.unit, pdu);
        if (sent == 0) {
            // Takes the transaction back, as no reply can come for a request that was not sent.
            schedule->cancel();
            portFailed(port, nullptr);
            return {};
        }
        requests_.fetch_add(1, std::memory_order_relaxed);
        requestBytes_.fetch_add(sent, std::memory_order_relaxed);
        schedule->sent();
    }
    // The writer takes its echo as soon as it is whole; the response side would only look every
    // serviceInterval. Both end the transaction by its deadline.
    const auto receive = receiverOf(*port);
    // Ends as well when the response side has finished the write first; the result is then already
    // in the completion.
    while (!completion->finished() && Clock::now() < deadline) {
        if (const auto finished = schedule->service(receive, Clock::now(), completion.get())) {
            finishWrite(*finished);
            break;
        }
        std::this_thread::yield();
    }
    // The extra time lets the response side, which sleeps for at most stopCheck, wake after the
    // deadline and end the write by its time-out.
    return completion->wait(deadline + 2 * serviceInterval + stopCheck);
}

void Polling::requestPass(std::stop_token stop, const std::vector<PolledNode>& nodes, AddressSpace& space)
{
    // The TCP side gets the whole node list in each pass; pollNode then skips every node whose
    // port is not RTU.
    tcp_->update(nodes, space);
    for (const PolledNode& node : nodes) {
        if (stop.stop_requested())
            return;
        pollNode(node, stop, space);
    }
    // Comes after the nodes, when the ports dropped from the list have had their chance to expire.
    // A pass cut short by a stop neither gets here nor is counted.
    pruneSchedules();
    passes_.fetch_add(1, std::memory_order_relaxed);
}

void Polling::runRequests(std::stop_token stop, const PolledNodes& nodes, AddressSpace& space)
{
    while (!stop.stop_requested()) {
        // The nodes are asked for anew in each pass, so a changed list takes effect with the next
        // one. `view` keeps the current list alive until then.
        const PolledView view = nodes();
        // Without a list the pass still runs with no nodes, so the TCP side is updated and old
        // schedules are pruned.
        requestPass(stop, view ? *view : std::vector<PolledNode>{}, space);
        if (!pause(stop, timing_.afterPass))
            break;
    }
    tcp_->stop();
    closeReleased();
}

void Polling::runResponses(std::stop_token stop, AddressSpace& space)
{
    // From here on writers can store the read replies that they collect in awaitRead; it is
    // cleared again when the loop ends.
    space_ = &space;
    std::uint64_t seen = 0;
    while (!stop.stop_requested()) {
        const Clock::time_point now = Clock::now();
        // The earliest time at which one of the ports needs a look; empty when none has named one.
        std::optional<Clock::time_point> wake;
        for (const Active& active : activeSchedules()) {
            if (stop.stop_requested())
                break;
            // Not before the reply can be whole: a read then would only hold the port while the
            // request thread writes the request.
            if (const auto due = active.schedule->nextService(now, Clock::duration::zero()); due && *due > now) {
                wake = wake ? std::min(*wake, *due) : *due;
                continue;
            }
            if (auto finished = active.schedule->service(receiverOf(*active.port), now))
                apply(*finished, space);
            else if (const auto next = active.schedule->nextService(Clock::now(), serviceInterval))
                wake = wake ? std::min(*wake, *next) : *next;
        }
        std::unique_lock lock(mutex_);
        // Without such a time it waits for afterPass. stopCheck limits the wait either way,
        // because a stop does not signal work_.
        const Clock::time_point until = std::min(wake ? *wake : Clock::now() + timing_.afterPass,
                                                 Clock::now() + stopCheck);
        // `seen` still has the value from before the ports were served, so a request begun during
        // that work ends the wait at once.
        work_.wait_until(lock, until, [&] { return begun_ != seen; });
        seen = begun_;
    }
    space_ = nullptr;
    closeReleased();
}

PollingCounters Polling::counters() const
{
    // The counters are read one after another while the threads go on counting, so they need not
    // all belong to the same moment.
    PollingCounters c;
    c.passes = passes_.load(std::memory_order_relaxed);
    c.requests = requests_.load(std::memory_order_relaxed);
    c.requestBytes = requestBytes_.load(std::memory_order_relaxed);
    c.replyBytes = replyBytes_.load(std::memory_order_relaxed);
    c.good = good_.load(std::memory_order_relaxed);
    c.exceptions = exceptions_.load(std::memory_order_relaxed);
    c.badFrames = badFrames_.load(std::memory_order_relaxed);
    c.timeouts = timeouts_.load(std::memory_order_relaxed);
    c.writeFailures = writeFailures_.load(std::memory_order_relaxed);
    c.reopens = reopens_.load(std::memory_order_relaxed);
    c.lateBytes = lateBytes_.load(std::memory_order_relaxed);
    return c;
}

TcpCounters Polling::tcpCounters() const
{
    return tcp_->counters();
}

void runSimulation(std::stop_token stop, const SimulatedTags& tags, AddressSpace& space,
                   std::chrono::milliseconds afterPass)
{
    // One value, made from a default record, is given to all tags in every pass. The list of tags
    // is asked for again each time, and a stop is looked for before each tag.
    const VARIANT none = toVariant(ValueRecord{});
    while (!stop.stop_requested()) {
        for (const std::wstring& id : tags()) {
            if (stop.stop_requested())
                return;
            setTagValue(space, id, true, none);
        }
        if (!pause(stop, afterPass))
            return;
    }
}

} // namespace ferrox::modbus
