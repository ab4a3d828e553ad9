#include "framework/side_channel.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

using namespace ombrix::framework;

namespace {

// Sends one raw request to the side channel and answers everything it sends back.
std::string talk(std::uint16_t port, const std::string& request) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    timeval timeout{5, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) < 0) {
        close(fd);
        return "connect failed";
    }
    (void)!send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    std::string answer;
    char buffer[65536];
    ssize_t n;
    while ((n = recv(fd, buffer, sizeof buffer, 0)) > 0) {
        answer.append(buffer, std::size_t(n));
        // A WebSocket peer waits for our closing frame; send it once the server's has arrived.
        if (answer.find("\x88\x02\x03\xe8") != std::string::npos) shutdown(fd, SHUT_WR);
    }
    close(fd);
    return answer;
}

std::string get(std::uint16_t port, const std::string& ticket, const std::string& origin = "ombrix://localhost") {
    return talk(port, "GET /" + ticket + " HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: " + origin + "\r\n\r\n");
}

std::string websocket(std::uint16_t port, const std::string& ticket, const std::string& origin) {
    return talk(port, "GET /" + ticket + " HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n"
                          "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                          "Sec-WebSocket-Version: 13\r\nOrigin: " + origin + "\r\n\r\n");
}

}  // namespace

TEST(SideChannel, ATicketIsWorthOneTransferOfItsPartToTheAppOrigin) {
    auto channel = SideChannel::create("ombrix://localhost");
    ASSERT_TRUE(channel) << channel.error();
    auto tickets = (*channel)->issue(std::make_shared<const Bytes>(Bytes{'a', 'b', 'c', 'd', 'e'}), 2);
    ASSERT_TRUE(tickets);
    ASSERT_EQ((*tickets)["parts"].size(), 2u);
    auto first = (*tickets)["parts"][0]["ticket"].get<std::string>();
    auto second = (*tickets)["parts"][1]["ticket"].get<std::string>();
    EXPECT_EQ(first.size(), 64u);

    EXPECT_TRUE(get((*channel)->port(), first, "http://127.0.0.1:8000").starts_with("HTTP/1.1 403"));
    EXPECT_TRUE(talk((*channel)->port(), "GET /" + first + " HTTP/1.1\r\n\r\n").starts_with("HTTP/1.1 403"));
    auto answer = get((*channel)->port(), first);
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\n")) << answer;
    EXPECT_NE(answer.find("Access-Control-Allow-Origin: ombrix://localhost\r\n"), std::string::npos);
    EXPECT_TRUE(answer.ends_with("\r\n\r\nabc")) << answer;
    EXPECT_TRUE(get((*channel)->port(), first).starts_with("HTTP/1.1 404")) << "a ticket is used once";
    EXPECT_TRUE(get((*channel)->port(), std::string(64, '0')).starts_with("HTTP/1.1 404"));
    EXPECT_TRUE(get((*channel)->port(), second).ends_with("de"));
    EXPECT_EQ((*channel)->pending(), 0u);
}

TEST(SideChannel, WebSocketsMustComeFromTheAppOrigin) {
    auto channel = SideChannel::create("ombrix://localhost");
    ASSERT_TRUE(channel);
    auto ticket = (*(*channel)->issue(std::make_shared<const Bytes>(300, 9), 1))["parts"][0]["ticket"].get<std::string>();

    EXPECT_TRUE(websocket((*channel)->port(), ticket, "http://127.0.0.1:8000").starts_with("HTTP/1.1 403")) ;
    EXPECT_EQ((*channel)->pending(), 1u) << "a refused handshake leaves the ticket unused";

    auto answer = websocket((*channel)->port(), ticket, "ombrix://localhost");
    ASSERT_TRUE(answer.starts_with("HTTP/1.1 101 Switching Protocols\r\n")) << answer;
    // The accept key of the handshake's sample nonce.
    EXPECT_NE(answer.find("Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n"), std::string::npos);
    auto frame = answer.substr(answer.find("\r\n\r\n") + 4);
    ASSERT_GE(frame.size(), 4u + 300u);
    EXPECT_EQ(std::uint8_t(frame[0]), 0x82);  // one final binary frame
    EXPECT_EQ(std::uint8_t(frame[1]), 126);   // with a 16-bit length
    EXPECT_EQ((std::uint8_t(frame[2]) << 8) | std::uint8_t(frame[3]), 300);
    EXPECT_EQ(frame.substr(4, 300), std::string(300, '\x09'));
    EXPECT_EQ((*channel)->pending(), 0u);
}

namespace {

int connect_to(std::uint16_t port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) < 0) {
        close(fd);
        return -1;
    }
    return fd;
}

}  // namespace

// Any local user can open connections that send their request a byte at a time. They hold no ticket,
// so they must never keep the page's transfers out, and each gets one short limit for its whole head.
TEST(SideChannel, SlowConnectionsWithoutTicketsDoNotShutThePageOut) {
    auto channel = SideChannel::create("ombrix://localhost");
    ASSERT_TRUE(channel);
    const auto port = (*channel)->port();
    std::vector<int> slow;
    for (int i = 0; i < 140; ++i) {
        int fd = connect_to(port);
        ASSERT_GE(fd, 0);
        (void)!send(fd, "G", 1, MSG_NOSIGNAL);
        slow.push_back(fd);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    auto ticket = (*(*channel)->issue(std::make_shared<const Bytes>(Bytes{'o', 'k'}), 1))["parts"][0]["ticket"].get<std::string>();
    auto answer = get(port, ticket);
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\n") && answer.ends_with("\r\n\r\nok")) << answer;

    // A byte now and then does not keep a connection: the head's limit is one for the whole head.
    int trickle = connect_to(port);
    ASSERT_GE(trickle, 0);
    auto start = std::chrono::steady_clock::now();
    bool closed = false;
    while (!closed && std::chrono::steady_clock::now() - start < std::chrono::seconds(6)) {
        (void)!send(trickle, "G", 1, MSG_NOSIGNAL);
        pollfd p{trickle, POLLIN, 0};
        char byte;
        closed = poll(&p, 1, 300) == 1 && recv(trickle, &byte, 1, 0) <= 0;
    }
    auto held = std::chrono::steady_clock::now() - start;
    EXPECT_TRUE(closed) << "a connection that sends a byte every 300 ms is still open";
    EXPECT_LT(held, SideChannel::kHeadLimit + std::chrono::seconds(1));
    close(trickle);
    for (int fd : slow) close(fd);
}

// A transfer cut off before the page took it leaves the ticket to the app scheme's plain route,
// which uses it up.
TEST(SideChannel, ARefusedTransferLeavesTheTicketToThePlainRoute) {
    auto channel = SideChannel::create("ombrix://localhost");
    ASSERT_TRUE(channel);
    auto bytes = std::make_shared<const Bytes>(Bytes{'a', 'b', 'c'});
    auto ticket = (*(*channel)->issue(bytes, 1))["parts"][0]["ticket"].get<std::string>();
    // The page's WebSocket is reset as soon as its handshake is sent: the page never got the bytes.
    int fd = connect_to((*channel)->port());
    ASSERT_GE(fd, 0);
    std::string request = "GET /" + ticket + " HTTP/1.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                          "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nOrigin: ombrix://localhost\r\n\r\n";
    (void)!send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    linger reset{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    close(fd);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_EQ((*channel)->pending(), 1u);
    auto part = (*channel)->redeem(ticket);
    ASSERT_TRUE(part);
    EXPECT_EQ(std::string(part->bytes->begin() + std::ptrdiff_t(part->offset),
                          part->bytes->begin() + std::ptrdiff_t(part->offset + part->length)),
              "abc");
    EXPECT_FALSE((*channel)->redeem(ticket)) << "a ticket is used once";
    EXPECT_FALSE((*channel)->redeem(std::string(64, '0')));
}

TEST(SideChannel, RevokedTicketsOfAnEndedChannelOrAGonePageAreWorthNothingAndLetGoOfTheirBytes) {
    auto channel = SideChannel::create("ombrix://localhost");
    ASSERT_TRUE(channel) << channel.error();
    auto bytes = std::make_shared<const Bytes>(Bytes(64, 'x'));
    auto ticket_of = [&](TicketOwner owner) {
        auto issued = (*channel)->issue(bytes, 1, owner);
        EXPECT_TRUE(issued);
        return issued ? (*issued)["parts"][0]["ticket"].get<std::string>() : std::string();
    };
    const auto ended = ticket_of({7, 3}), sibling = ticket_of({7, 4}), answer = ticket_of({7, 0}),
               other_page = ticket_of({8, 3}), nobodys = ticket_of({});
    (*channel)->revoke(7, 3);
    EXPECT_TRUE(get((*channel)->port(), ended).starts_with("HTTP/1.1 404"));
    EXPECT_FALSE((*channel)->redeem(ended));
    EXPECT_EQ((*channel)->pending(), 4u);
    // The page of view 7 goes: its other channel and its answers with it; other pages keep theirs.
    (*channel)->revoke(7);
    EXPECT_FALSE((*channel)->redeem(sibling));
    EXPECT_FALSE((*channel)->redeem(answer));
    EXPECT_EQ((*channel)->pending(), 2u);
    (*channel)->revoke(0);
    EXPECT_TRUE((*channel)->redeem(nobodys));
    // Only the other page's ticket still holds the bytes; no revoked one does.
    EXPECT_EQ(bytes.use_count(), 2);
    EXPECT_TRUE(get((*channel)->port(), other_page).ends_with(std::string(64, 'x')));
}
