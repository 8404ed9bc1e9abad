#pragma once
#include <chrono>
#include <memory>
#include <unordered_map>

namespace boost::asio {
class io_context;
}

namespace toolkit {

// The UDP sockets of one poller thread, watched through one epoll set that the poller watches in
// turn. The first datagram after a quiet spell wakes the poller at once; while datagrams keep
// coming the set is read every kPace instead, each socket with data in one go. Many sockets
// receiving at once then cost a few wake-ups per pace instead of one or more per datagram burst.
class UdpReadGroup {
public:
    static constexpr std::chrono::milliseconds kPace{10};

    class Member {
    public:
        virtual ~Member() = default;
        // The socket has datagrams (or an error) waiting; runs on the poller thread.
        virtual void onReadable() = 0;
    };

    // The group of the calling poller thread (running io), made on first use.
    static UdpReadGroup &ofThisThread(boost::asio::io_context &io);

    // Watches fd for member until remove(fd) or until fd is closed; both on the poller thread.
    // False when the system refuses the descriptor.
    bool add(int fd, std::weak_ptr<Member> member);
    void remove(int fd);

    explicit UdpReadGroup(boost::asio::io_context &io);
    ~UdpReadGroup();
    UdpReadGroup(const UdpReadGroup &) = delete;
    UdpReadGroup &operator=(const UdpReadGroup &) = delete;

private:
    void waitReadable();
    void readReady();

    struct Imp;
    std::unique_ptr<Imp> _imp;
    std::unordered_map<int, std::weak_ptr<Member>> _members;
};

} // namespace toolkit
