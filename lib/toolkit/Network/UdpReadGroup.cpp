/*
 * Gathers the UDP sockets of a thread in an epoll set and switches between two states: waiting for
 * the set to become readable, and reading it in timed turns while data keeps coming. waitReadable
 * enters the first state; readReady serves the ready members and picks the next state. Nothing
 * here takes a lock, so all calls belong on the thread running the io_context.
 */
#include "toolkit/Network/UdpReadGroup.h"
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <sys/epoll.h>
#include <unistd.h>

namespace asio = boost::asio;

namespace toolkit {

namespace {
constexpr int kEventsPerWait = 64;
}

struct UdpReadGroup::Imp {
    explicit Imp(asio::io_context &io, int set_fd) : set_fd(set_fd), watch(io), tick(io) {}
    ~Imp() {
        // While open, watch owns set_fd and closes it; after release() the descriptor is ours
        // again.
        if (!watch.is_open()) {
            close(set_fd);
        }
    }
    int set_fd;
    // The poller watches the set only between turns: a watched set would wake it for every
    // datagram while turns are paced.
    asio::posix::stream_descriptor watch;
    asio::steady_timer tick;
};

UdpReadGroup &UdpReadGroup::ofThisThread(asio::io_context &io) {
    // One group per thread: io counts only on the first call, later calls get the existing group.
    thread_local std::unique_ptr<UdpReadGroup> group;
    if (!group) {
        group = std::make_unique<UdpReadGroup>(io);
    }
    return *group;
}

namespace {
int createSet() {
    int fd = epoll_create1(EPOLL_CLOEXEC);
    if (fd < 0) {
        throw std::runtime_error(std::string("epoll_create1: ") + strerror(errno));
    }
    return fd;
}
} // namespace

UdpReadGroup::UdpReadGroup(asio::io_context &io) : _imp(std::make_unique<Imp>(io, createSet())) {
    waitReadable();
}

UdpReadGroup::~UdpReadGroup() = default;

bool UdpReadGroup::add(int fd, std::weak_ptr<Member> member) {
    epoll_event ev{};
    ev.events = EPOLLIN; // level-triggered: what one turn leaves is seen by the next
    ev.data.fd = fd;
    int set_fd = _imp->set_fd;
    // EEXIST means the descriptor is already in the set; its entry is then updated instead of
    // failing.
    if (epoll_ctl(set_fd, EPOLL_CTL_ADD, fd, &ev) != 0 && (errno != EEXIST || epoll_ctl(set_fd, EPOLL_CTL_MOD, fd, &ev) != 0)) {
        return false;
    }
    // Overwrites an entry left by a closed descriptor whose number the system has given out again.
    _members[fd] = std::move(member);
    return true;
}

void UdpReadGroup::remove(int fd) {
    if (_members.erase(fd)) {
        epoll_ctl(_imp->set_fd, EPOLL_CTL_DEL, fd, nullptr);
    }
}

void UdpReadGroup::waitReadable() {
    if (!_imp->watch.is_open()) {
        _imp->watch.assign(_imp->set_fd);
    }
    _imp->watch.async_wait(asio::posix::stream_descriptor::wait_read, [this](const boost::system::error_code &ec) {
        // An aborted wait brings an error, and this is then left untouched, as the group may be
        // gone.
        if (!ec) {
            readReady();
        }
    });
}

// Reads every socket that has data; while any had, the next turn comes after kPace, otherwise the
// set is watched again.
void UdpReadGroup::readReady() {
    epoll_event events[kEventsPerWait];
    bool any = false;
    for (;;) {
        int n = epoll_wait(_imp->set_fd, events, kEventsPerWait, 0);
        if (n <= 0) {
            break;
        }
        any = true;
        for (int i = 0; i < n; ++i) {
            int fd = events[i].data.fd;
            // Looked up per event, since a callback earlier in the same batch may have removed
            // this member.
            auto it = _members.find(fd);
            if (it == _members.end()) {
                continue;
            }
            // The strong pointer keeps the member alive even if onReadable removes it from the
            // group.
            auto member = it->second.lock();
            if (!member) {
                remove(fd);
                continue;
            }
            member->onReadable();
        }
        // Fewer than 64 events means the set had no more to report; a full array may have left
        // some behind.
        if (n < kEventsPerWait) {
            break;
        }
    }
    if (!any) {
        waitReadable();
        return;
    }
    if (_imp->watch.is_open()) {
        // Takes the set away from the reactor without closing it; waitReadable assigns it again
        // after a turn that finds nothing.
        _imp->watch.release();
    }
    _imp->tick.expires_after(kPace);
    _imp->tick.async_wait([this](const boost::system::error_code &ec) {
        if (!ec) {
            readReady();
        }
    });
}

} // namespace toolkit
