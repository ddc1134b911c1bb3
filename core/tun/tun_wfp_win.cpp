// Winsock before windows.h, and both before the filtering headers that use their types.
#include <winsock2.h>

#include <windows.h>

#include <fwpmu.h>

#include <algorithm>
#include <utility>
#include <vector>

#include "base/fs.h"
#include "base/win.h"
#include "tun_win.h"

namespace {

// The identifiers of the WFP layers and conditions used here, as Windows defines them (mingw-w64's
// fwpmu.h leaves them out), and our own sublayer.
constexpr GUID kLayerConnectV4{0xc38d57d1, 0x05a7, 0x4c33, {0x90, 0x4f, 0x7f, 0xbc, 0xee, 0xe6, 0x0e, 0x82}};
constexpr GUID kLayerConnectV6{0x4a72393b, 0x319f, 0x44bc, {0x84, 0xc3, 0xba, 0x54, 0xdc, 0xb3, 0xb6, 0xb4}};
constexpr GUID kLayerRecvAcceptV4{0xe1cd9fe7,
                                  0xf4b5,
                                  0x4273,
                                  {0x96, 0xc0, 0x59, 0x2e, 0x48, 0x7b, 0x86, 0x50}};
constexpr GUID kLayerRecvAcceptV6{0xa3b42c97,
                                  0x9f04,
                                  0x4672,
                                  {0xb8, 0x7e, 0xce, 0xe9, 0xc4, 0x83, 0x25, 0x7f}};
constexpr GUID kConditionAppId{0xd78e1e87, 0x8644, 0x4ea5, {0x94, 0x37, 0xd8, 0x09, 0xec, 0xef, 0xc9, 0x71}};
constexpr GUID kConditionRemotePort{0xc35a604d,
                                    0xd22b,
                                    0x4e1a,
                                    {0x91, 0xb4, 0x68, 0xf6, 0x74, 0xee, 0x67, 0x4b}};
constexpr GUID kConditionProtocol{0x3971ef2b,
                                  0x623e,
                                  0x4f9a,
                                  {0x8c, 0xb1, 0x6e, 0x79, 0xb8, 0x06, 0xb9, 0xa7}};
constexpr GUID kConditionLocalInterface{0x4cd62a49,
                                        0x59c3,
                                        0x4969,
                                        {0xb7, 0xf3, 0xbd, 0xa5, 0xd3, 0x28, 0x90, 0xa4}};
constexpr GUID kConditionRemoteAddress{0xb235ae9a,
                                       0x1d64,
                                       0x49b8,
                                       {0xa4, 0x4c, 0x5f, 0xf3, 0xd9, 0x09, 0x50, 0x45}};
constexpr GUID kSublayer{0x6b1e3c52, 0x8f0d, 0x4a7e, {0x9c, 0x21, 0x3d, 0x5a, 0x40, 0x77, 0xe2, 0x19}};
constexpr UINT32 kSessionDynamic = 0x00000001;

const GUID& layer_key(WfpLayer layer) {
    switch (layer) {
    case WfpLayer::ConnectV4:
        return kLayerConnectV4;
    case WfpLayer::ConnectV6:
        return kLayerConnectV6;
    case WfpLayer::RecvAcceptV4:
        return kLayerRecvAcceptV4;
    case WfpLayer::RecvAcceptV6:
        return kLayerRecvAcceptV6;
    }
    return kLayerConnectV4;
}

struct AppId {
    FWP_BYTE_BLOB* blob = nullptr;
    ~AppId() {
        if (blob != nullptr) {
            FwpmFreeMemory0(reinterpret_cast<void**>(&blob));
        }
    }
};

}  // namespace

Result<WfpSession> WfpSession::open(const std::vector<WfpFilter>& filters,
                                    std::uint64_t adapter_luid,
                                    const std::wstring& program_path) {
    std::wstring session_name = L"Kelpa TUN";
    FWPM_SESSION0 session{};
    session.displayData.name = session_name.data();
    session.flags = kSessionDynamic;
    HANDLE engine = nullptr;
    DWORD rc = FwpmEngineOpen0(nullptr, RPC_C_AUTHN_WINNT, nullptr, &session, &engine);
    if (rc != ERROR_SUCCESS) {
        return fail("cannot open the filtering engine: " + system_error_text(rc));
    }
    WfpSession owner(engine);
    if (filters.empty()) {
        return owner;
    }
    AppId app;
    rc = FwpmGetAppIdFromFileName0(program_path.c_str(), &app.blob);
    if (rc != ERROR_SUCCESS) {
        return fail("cannot name the program to the filtering engine: " + system_error_text(rc));
    }
    rc = FwpmTransactionBegin0(engine, 0);
    if (rc != ERROR_SUCCESS) {
        return fail("cannot begin a filtering transaction: " + system_error_text(rc));
    }
    std::wstring sublayer_name = L"Kelpa TUN leak protection";
    FWPM_SUBLAYER0 sublayer{};
    sublayer.subLayerKey = kSublayer;
    sublayer.displayData.name = sublayer_name.data();
    sublayer.weight = 0xffff;  // ahead of other sublayers, so another program's permit cannot undo a block
    rc = FwpmSubLayerAdd0(engine, &sublayer, nullptr);
    UINT64 luid = adapter_luid;
    for (std::size_t i = 0; rc == ERROR_SUCCESS && i < filters.size(); ++i) {
        const WfpFilter& f = filters[i];
        std::vector<FWPM_FILTER_CONDITION0> conditions;
        auto add = [&conditions](const GUID& field) -> FWP_CONDITION_VALUE0& {
            FWPM_FILTER_CONDITION0 c{};
            c.fieldKey = field;
            c.matchType = FWP_MATCH_EQUAL;
            conditions.push_back(c);
            return conditions.back().conditionValue;
        };
        if (f.remote_port) {
            FWP_CONDITION_VALUE0& v = add(kConditionRemotePort);
            v.type = FWP_UINT16;
            v.uint16 = *f.remote_port;
        }
        if (f.protocol) {
            FWP_CONDITION_VALUE0& v = add(kConditionProtocol);
            v.type = FWP_UINT8;
            v.uint8 = *f.protocol;
        }
        if (f.tun_interface) {
            FWP_CONDITION_VALUE0& v = add(kConditionLocalInterface);
            v.type = FWP_UINT64;
            v.uint64 = &luid;
        }
        FWP_V6_ADDR_AND_MASK v6{};
        if (f.remote_v6) {
            std::copy(f.remote_v6->address.begin(), f.remote_v6->address.end(), v6.addr);
            v6.prefixLength = f.remote_v6->length;
            FWP_CONDITION_VALUE0& v = add(kConditionRemoteAddress);
            v.type = FWP_V6_ADDR_MASK;
            v.v6AddrMask = &v6;
        }
        if (f.own_program) {
            FWP_CONDITION_VALUE0& v = add(kConditionAppId);
            v.type = FWP_BYTE_BLOB_TYPE;
            v.byteBlob = app.blob;
        }
        std::wstring name = wide(f.name);
        FWPM_FILTER0 filter{};
        filter.displayData.name = name.data();
        filter.layerKey = layer_key(f.layer);
        filter.subLayerKey = kSublayer;
        filter.weight.type = FWP_UINT8;
        filter.weight.uint8 = f.weight;
        filter.action.type = f.action == WfpAction::Permit ? FWP_ACTION_PERMIT : FWP_ACTION_BLOCK;
        filter.numFilterConditions = static_cast<UINT32>(conditions.size());
        filter.filterCondition = conditions.empty() ? nullptr : conditions.data();
        rc = FwpmFilterAdd0(engine, &filter, nullptr, nullptr);
        if (rc != ERROR_SUCCESS) {
            FwpmTransactionAbort0(engine);
            return fail("cannot add the filter \"" + f.name + "\": " + system_error_text(rc));
        }
    }
    if (rc != ERROR_SUCCESS) {
        FwpmTransactionAbort0(engine);
        return fail("cannot add the filtering sublayer: " + system_error_text(rc));
    }
    rc = FwpmTransactionCommit0(engine);
    if (rc != ERROR_SUCCESS) {
        return fail("cannot commit the filters: " + system_error_text(rc));
    }
    return owner;
}

WfpSession::WfpSession(WfpSession&& other) noexcept : engine_(std::exchange(other.engine_, nullptr)) {}

WfpSession& WfpSession::operator=(WfpSession&& other) noexcept {
    if (this != &other) {
        if (engine_ != nullptr) {
            FwpmEngineClose0(engine_);
        }
        engine_ = std::exchange(other.engine_, nullptr);
    }
    return *this;
}

WfpSession::~WfpSession() {
    // Closing a dynamic session removes its sublayer and filters.
    if (engine_ != nullptr) {
        FwpmEngineClose0(engine_);
    }
}
