#include "core_support.h"

#include "api.h"
#include "dns.h"

namespace ktest {

Json core_call(const std::string& request) {
    auto reply = kcore::handle_request(request);
    if (!reply) {
        return Json("null reply");
    }
    auto parsed = parse_json(*reply);
    return parsed ? *parsed : Json(*reply);
}

Json core_run(const std::string& document) {
    OrderedJson req = {{"apiVersion", 3}, {"method", "runXray"}, {"payload", {{"xrayJson", document}}}};
    return core_call(dump_json(req));
}

Json core_stop() {
    return core_call(R"({"apiVersion":3,"method":"stopXray"})");
}

FakeDns::FakeDns(std::map<std::string, std::string> table)
    : udp_(io_), tcp_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)), table_(std::move(table)) {
    port_ = tcp_.local_endpoint().port();
    udp_.open(asio::ip::udp::v4());
    udp_.bind(asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), port_));
    udp_thread_ = std::thread([this] {
        std::vector<char> buf(4096);
        while (!stop_) {
            asio::ip::udp::endpoint from;
            asio::error_code ec;
            const std::size_t n = udp_.receive_from(asio::buffer(buf), from, 0, ec);
            if (ec || stop_) {
                return;
            }
            const std::string reply = answer(std::string(buf.data(), n));
            if (!reply.empty()) {
                udp_.send_to(asio::buffer(reply), from, 0, ec);
            }
        }
    });
    tcp_thread_ = std::thread([this] {
        while (!stop_) {
            asio::error_code ec;
            tcp::socket s(io_);
            tcp_.accept(s, ec);
            if (ec || stop_) {
                return;
            }
            for (;;) {
                unsigned char len[2];
                if (asio::read(s, asio::buffer(len), ec) != 2) {
                    break;
                }
                std::string q((len[0] << 8) | len[1], '\0');
                if (asio::read(s, asio::buffer(q), ec) != q.size()) {
                    break;
                }
                const std::string reply = answer(q);
                std::string framed;
                framed += static_cast<char>(reply.size() >> 8);
                framed += static_cast<char>(reply.size() & 0xFF);
                asio::write(s, asio::buffer(framed + reply), ec);
            }
        }
    });
}

FakeDns::~FakeDns() {
    stop_ = true;
    asio::error_code ec;
    asio::ip::udp::socket poke(io_);
    poke.open(asio::ip::udp::v4(), ec);
    poke.send_to(asio::buffer("x", 1), asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), port_), 0,
                 ec);
    tcp::socket t(io_);
    t.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_), ec);
    udp_thread_.join();
    tcp_thread_.join();
}

std::string FakeDns::answer(const std::string& query) {
    auto q = kcore::parse_dns_question(query);
    if (!q) {
        return {};
    }
    ++queries_;
    auto it = table_.find(q->name);
    if (it == table_.end()) {
        return kcore::build_dns_reply(query, *q, {}, 3, 0);
    }
    return kcore::build_dns_reply(query, *q, {asio::ip::make_address(it->second)}, 0, 300);
}

}  // namespace ktest
