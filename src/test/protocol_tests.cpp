#include <protocol.h>

#include <blockencodings.h>
#include <primitives/transaction.h>
#include <streams.h>
#include <test/util/check_failure.h>
#include <test/util/hex.h>
#include <test/util/ios_failure.h>
#include <test/util/net.h>
#include <util/strencodings.h>

#include <gtest/gtest.h>

#include <limits>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

using test::NumericAddr;

namespace {

const MessageStartChars MAGIC{0xF9, 0xBE, 0xB4, 0xD9};

CNetMsgHeader HeaderWithType(std::string_view hex12)
{
    CNetMsgHeader header;
    const auto bytes{test::Hex(hex12)};
    EXPECT_EQ(bytes.size(), 12u);
    std::copy(bytes.begin(), bytes.end(), header.m_msg_type.begin());
    return header;
}

CAddress Addr1234()
{
    return CAddress{CService{NumericAddr("1.2.3.4"), 8333}, NODE_NETWORK, NodeSeconds{std::chrono::seconds{100000000}}};
}

template <typename Params>
std::string Write(const Params& params, const CAddress& addr)
{
    DataStream s;
    s << params(addr);
    return HexStr(std::span{s});
}

template <typename Params>
CAddress Read(const Params& params, std::string_view hex)
{
    DataStream s{test::Hex(hex)};
    CAddress addr;
    s >> params(addr);
    EXPECT_TRUE(s.empty());
    return addr;
}

} // namespace

TEST(MessageHeaderTest, Bytes)
{
    DataStream s;
    s << CNetMsgHeader{MAGIC, NetMsgType::TX, 1};
    EXPECT_EQ(HexStr(std::span{s}), "f9beb4d9" "747800000000000000000000" "01000000" "00000000");
    EXPECT_EQ(s.size(), CNetMsgHeader::HEADER_SIZE);

    const CNetMsgHeader full{MAGIC, NetMsgType::GETCFHEADERS, 0x01020304};
    s.clear();
    s << full;
    EXPECT_EQ(HexStr(std::span{s}), "f9beb4d9" "676574636668656164657273" "04030201" "00000000");
    EXPECT_EQ(full.GetMessageType(), "getcfheaders");
    EXPECT_TRUE(full.CheckMessageType());

    CNetMsgHeader back;
    s >> back;
    EXPECT_EQ(back.GetMessageType(), "getcfheaders");
    EXPECT_EQ(back.m_payload_size, 0x01020304u);
    EXPECT_EQ(back.m_message_start, MAGIC);

    EXPECT_TRUE(test::FailsAssertion("msg_type[i] == 0", [] { CNetMsgHeader{MAGIC, "getcfheadersx", 0}; }));
}

TEST(MessageHeaderTest, CheckMessageType)
{
    struct Case {
        std::string hex;
        bool ok;
        std::string type;
    };
    const std::vector<Case> cases{
        {"000000000000000000000000", true, ""},
        {"207e00000000000000000000", true, " ~"},
        {"747820797e7e7e7e7e7e7e7e", true, "tx y~~~~~~~~"},
        {"7f0000000000000000000000", false, "\x7f"},
        {"1f0000000000000000000000", false, "\x1f"},
        {"800000000000000000000000", false, "\x80"},
        {"74ff00000000000000000000", false, "t\xff"},
        {"616200630000000000000000", false, "ab"},
        {"610000000000000000000001", false, "a"},
    };
    for (const auto& c : cases) {
        const CNetMsgHeader header{HeaderWithType(c.hex)};
        EXPECT_EQ(header.CheckMessageType(), c.ok) << c.hex;
        EXPECT_EQ(header.GetMessageType(), c.type) << c.hex;
    }
}

TEST(MessageHeaderTest, TypeList)
{
    ASSERT_EQ(MESSAGE_TYPE_LIST.size(), 36u);
    EXPECT_EQ(MESSAGE_TYPE_LIST.front(), "version");
    EXPECT_EQ(MESSAGE_TYPE_LIST[33], "wtxidrelay");
    EXPECT_EQ(MESSAGE_TYPE_LIST[34], "sendtxrcncl");
    EXPECT_EQ(MESSAGE_TYPE_LIST.back(), "feature");
    EXPECT_EQ(std::set<std::string>(MESSAGE_TYPE_LIST.begin(), MESSAGE_TYPE_LIST.end()).size(), 36u);
    for (const auto& type : MESSAGE_TYPE_LIST) {
        EXPECT_LE(type.size(), CNetMsgHeader::MESSAGE_TYPE_SIZE);
        EXPECT_TRUE(CNetMsgHeader(MAGIC, type.c_str(), 0).CheckMessageType());
    }
}

TEST(ServiceFlagsTest, Names)
{
    EXPECT_TRUE(ServiceFlagsToStrings(0).empty());
    EXPECT_EQ(ServiceFlagsToStrings(0x40D), (std::vector<std::string>{"NETWORK", "BLOOM", "WITNESS", "NETWORK_LIMITED"}));
    EXPECT_EQ(ServiceFlagsToStrings(0x2), (std::vector<std::string>{"UNKNOWN[2^1]"}));
    EXPECT_EQ(ServiceFlagsToStrings(NODE_COMPACT_FILTERS | NODE_P2P_V2), (std::vector<std::string>{"COMPACT_FILTERS", "P2P_V2"}));

    const auto all{ServiceFlagsToStrings(std::numeric_limits<uint64_t>::max())};
    ASSERT_EQ(all.size(), 64u);
    const std::map<unsigned, std::string> named{{0, "NETWORK"}, {2, "BLOOM"}, {3, "WITNESS"},
                                                {6, "COMPACT_FILTERS"}, {10, "NETWORK_LIMITED"}, {11, "P2P_V2"}};
    for (unsigned bit{0}; bit < 64; ++bit) {
        const auto it{named.find(bit)};
        EXPECT_EQ(all[bit], it != named.end() ? it->second : "UNKNOWN[2^" + std::to_string(bit) + "]");
    }
}

TEST(InventoryTest, Names)
{
    const uint256 hash{uint256::FromHex("00000000000000000000000000000000000000000000000000000000000000ab").value()};
    struct Case {
        uint32_t type;
        std::string name;
    };
    const std::vector<Case> cases{
        {INV_TX, "tx"},
        {INV_BLOCK, "block"},
        {INV_FILTERED_BLOCK, "merkleblock"},
        {INV_CMPCT_BLOCK, "cmpctblock"},
        {INV_WTX, "wtx"},
        {INV_WITNESS_TX, "witness-tx"},
        {INV_WITNESS_BLOCK, "witness-block"},
        {INV_FILTERED_WITNESS_BLOCK, "witness-merkleblock"},
        {0x80000001, "tx"},
        {0xC0000002, "witness-block"},
    };
    for (const auto& c : cases) {
        const CInv inv{c.type, hash};
        EXPECT_EQ(inv.GetMessageType(), c.name);
        EXPECT_EQ(inv.ToString(), c.name + " " + hash.ToString());
    }

    const auto expect_unknown{[&](uint32_t type, const std::string& message) {
        try {
            (void)CInv(type, hash).GetMessageType();
            ADD_FAILURE() << "no exception for " << type;
        } catch (const std::out_of_range& e) {
            EXPECT_EQ(std::string{e.what()}, message);
        }
    }};
    expect_unknown(0, "CInv::GetMessageType(): type=0 unknown type");
    expect_unknown(6, "CInv::GetMessageType(): type=6 unknown type");
    expect_unknown(0x40000000, "CInv::GetMessageType(): type=1073741824 unknown type");
    expect_unknown(0x80000000, "CInv::GetMessageType(): type=-2147483648 unknown type");
    EXPECT_EQ(CInv(6, hash).ToString(), "0x00000006 " + hash.ToString());
    EXPECT_EQ(CInv(0xC0000000, hash).ToString(), "0xc0000000 " + hash.ToString());
}

TEST(InventoryTest, WireFormAndOrder)
{
    const uint256 hash{uint256::FromHex("0102030405060708091011121314151617181920212223242526272829303132").value()};
    DataStream s;
    s << std::vector<CInv>{CInv{INV_WTX, hash}};
    EXPECT_EQ(HexStr(std::span{s}), "01" "05000000" "3231302928272625242322212019181716151413121110090807060504030201");
    std::vector<CInv> back;
    s >> back;
    ASSERT_EQ(back.size(), 1u);
    EXPECT_EQ(back[0].type, uint32_t{INV_WTX});
    EXPECT_EQ(back[0].hash, hash);

    // By type first, then by stored bytes from the first (not by numeric value).
    const uint256 first_byte_high{uint256::FromHex("00000000000000000000000000000000000000000000000000000000000000ff").value()};
    const uint256 last_byte_high{uint256::FromHex("ff00000000000000000000000000000000000000000000000000000000000000").value()};
    EXPECT_TRUE(CInv(1, first_byte_high) < CInv(2, last_byte_high));
    EXPECT_TRUE(CInv(1, last_byte_high) < CInv(1, first_byte_high));
    EXPECT_FALSE(CInv(1, first_byte_high) < CInv(1, first_byte_high));
}

TEST(InventoryTest, GenTxidFromInv)
{
    const uint256 hash{uint256::FromHex("00000000000000000000000000000000000000000000000000000000000000cd").value()};
    EXPECT_TRUE(GenTxidFromInv(CInv{INV_WTX, hash}).IsWtxid());
    EXPECT_FALSE(GenTxidFromInv(CInv{INV_TX, hash}).IsWtxid());
    EXPECT_FALSE(GenTxidFromInv(CInv{INV_WITNESS_TX, hash}).IsWtxid());
    EXPECT_EQ(GenTxidFromInv(CInv{INV_WITNESS_TX, hash}).ToUint256(), hash);
    EXPECT_TRUE(CInv(INV_WITNESS_TX, hash).IsGenTxMsg());
    EXPECT_FALSE(CInv(INV_BLOCK, hash).IsGenTxMsg());
    EXPECT_TRUE(test::FailsAssertion("inv.IsGenTxMsg()", [&] { (void)GenTxidFromInv(CInv{INV_BLOCK, hash}); }));
}

TEST(CAddressTest, ByteForms)
{
    const CAddress addr{Addr1234()};
    const std::string v1{"00e1f505" "0100000000000000" "00000000000000000000ffff01020304" "208d"};
    const std::string v2{"00e1f505" "01" "01" "04" "01020304" "208d"};
    EXPECT_EQ(Write(CAddress::V1_NETWORK, addr), v1);
    EXPECT_EQ(Write(CAddress::V2_NETWORK, addr), v2);
    EXPECT_EQ(Write(CAddress::V1_DISK, addr), "605b0300" + v1);
    EXPECT_EQ(Write(CAddress::V2_DISK, addr), "605b0320" + v2);
    for (const auto& [params, hex] : std::vector<std::pair<CAddress::SerParams, std::string>>{
             {CAddress::V1_NETWORK, v1}, {CAddress::V2_NETWORK, v2},
             {CAddress::V1_DISK, "605b0300" + v1}, {CAddress::V2_DISK, "605b0320" + v2}, {CAddress::V2_DISK, "605b0300" + v1}}) {
        EXPECT_EQ(Read(params, hex), addr) << hex;
    }

    const CAddress def;
    EXPECT_EQ(def.nTime, NodeSeconds{std::chrono::seconds{100000000}});
    EXPECT_EQ(def.nServices, NODE_NONE);
    EXPECT_EQ(def.ToAddrPortString(), "[::]:0");
}

TEST(CAddressTest, DiskVersionWords)
{
    struct Case {
        uint32_t word;
        bool v1_ok, v2_ok, v2_layout;
    };
    const std::vector<Case> cases{
        {0, true, true, false},
        {220000, true, true, false},
        {0x0007FFFF, true, true, false},
        {0x20035B60, false, true, true},
        {0x2007FFFF, false, true, true},
        {0x20000000, false, true, true},
        {0x00080000, false, false, false},
        {0x40000000, false, false, false},
        {0x60000000, false, false, false},
        {0xFFFFFFFF, false, false, false},
    };
    const CAddress addr{Addr1234()};
    for (const auto& c : cases) {
        const std::string body{Write(c.v2_layout ? CAddress::V2_NETWORK : CAddress::V1_NETWORK, addr)};
        DataStream word;
        word << c.word;
        const std::string hex{HexStr(std::span{word}) + body};
        for (const auto& [disk_params, ok] : {std::pair{CAddress::V1_DISK, c.v1_ok}, std::pair{CAddress::V2_DISK, c.v2_ok}}) {
            const auto& params{disk_params}; // lambdas may not capture structured bindings before clang 16
            if (ok) {
                EXPECT_EQ(Read(params, hex), addr) << std::hex << c.word;
            } else {
                test::ExpectIosFailure([&] { (void)Read(params, hex); }, "Unsupported CAddress disk format version");
            }
        }
    }
}

TEST(CAddressTest, TimeAndServiceLimits)
{
    CAddress late{Addr1234()};
    late.nTime = NodeSeconds{std::chrono::seconds{(int64_t{1} << 32) + 5}};
    EXPECT_EQ(Write(CAddress::V1_NETWORK, late).substr(0, 8), "05000000");
    EXPECT_EQ(Read(CAddress::V2_NETWORK, "ffffffff" "ffffffffffffffffff" "0104" "01020304" "0001").nTime.time_since_epoch().count(),
              int64_t{0xFFFFFFFF});
    // Service bits in V2 are read without the size limit.
    EXPECT_EQ(uint64_t{Read(CAddress::V2_NETWORK, "00000000" "ffffffffffffffffff" "0104" "01020304" "0001").nServices},
              std::numeric_limits<uint64_t>::max());
}

TEST(CAddressTest, MessagesWithUnknownNetworks)
{
    // An addrv2 list: unknown ids 3 and 7 drop only their own entries.
    const std::string list{"04"
                           "00000000" "01" "0104" "01020304" "0001"
                           "00000000" "01" "030a" "00112233445566778899" "0002"
                           "00000000" "01" "0714" "0000000000000000000000000000000000000000" "0003"
                           "00000000" "01" "0104" "05060708" "0004"};
    DataStream s{test::Hex(list)};
    std::vector<CAddress> addrs;
    s >> CAddress::V2_NETWORK(addrs);
    ASSERT_EQ(addrs.size(), 4u);
    EXPECT_EQ(addrs[0].ToAddrPortString(), "1.2.3.4:1");
    EXPECT_EQ(addrs[1].ToAddrPortString(), "[::]:2");
    EXPECT_FALSE(addrs[1].IsValid());
    EXPECT_EQ(addrs[2].ToAddrPortString(), "[::]:3");
    EXPECT_EQ(addrs[3].ToAddrPortString(), "5.6.7.8:4");

    DataStream short_input{test::Hex("00000000" "01" "0714" "0000")};
    CAddress addr;
    test::ExpectIosFailure([&] { short_input >> CAddress::V2_NETWORK(addr); }, "DataStream::ignore(): end of data");
}

TEST(CAddressTest, InternalAndOnionEntries)
{
    CNetAddr internal;
    ASSERT_TRUE(internal.SetFromInternalName("seed.example"));
    const CAddress entry{CService{internal, 0}, NODE_NONE};
    for (const auto& params : {CAddress::V1_DISK, CAddress::V2_DISK, CAddress::V1_NETWORK, CAddress::V2_NETWORK}) {
        EXPECT_EQ(Read(params, Write(params, entry)), entry);
    }
    std::array<uint8_t, 32> key;
    key.fill(0x11);
    const CAddress onion{CService{test::OnionAddr(key), 9}, NODE_WITNESS};
    EXPECT_EQ(Read(CAddress::V2_NETWORK, Write(CAddress::V2_NETWORK, onion)), onion);
    EXPECT_EQ(Read(CAddress::V1_NETWORK, Write(CAddress::V1_NETWORK, onion)).ToAddrPortString(), "[::]:9");
}

TEST(MessageBuilderTest, AddressLists)
{
    const std::vector<CAddress> none;
    EXPECT_EQ(HexStr(MakeSerializedNetMsg(NetMsgType::ADDR, CAddress::V1_NETWORK(none)).payload), "00");
    EXPECT_EQ(HexStr(MakeSerializedNetMsg(NetMsgType::ADDRV2, CAddress::V2_NETWORK(none)).payload), "00");

    const std::vector<CAddress> one{Addr1234()};
    const CSerializedNetMsg addr{MakeSerializedNetMsg(NetMsgType::ADDR, CAddress::V1_NETWORK(one))};
    EXPECT_EQ(addr.msg_type, "addr");
    EXPECT_EQ(addr.payload.size(), 31u);
    EXPECT_EQ(HexStr(addr.payload), "01" "00e1f505" "0100000000000000" "00000000000000000000ffff01020304" "208d");
    const CSerializedNetMsg addrv2{MakeSerializedNetMsg(NetMsgType::ADDRV2, CAddress::V2_NETWORK(one))};
    EXPECT_EQ(addrv2.msg_type, "addrv2");
    EXPECT_EQ(HexStr(addrv2.payload), "01" "00e1f505" "01" "01" "04" "01020304" "208d");

    EXPECT_EQ(HexStr(MakeSerializedNetMsg("addr", CAddress::V1_NETWORK(std::vector<CAddress>(252))).payload).substr(0, 2), "fc");
    EXPECT_EQ(HexStr(MakeSerializedNetMsg("addr", CAddress::V1_NETWORK(std::vector<CAddress>(253))).payload).substr(0, 6), "fdfd00");
}

TEST(MessageBuilderTest, CompactBlock)
{
    CMutableTransaction mtx;
    mtx.vin.emplace_back(COutPoint{Txid{}, 0});
    mtx.vout.emplace_back(1, CScript{});
    const CTransactionRef tx{MakeTransactionRef(std::move(mtx))};
    DataStream tx_bytes;
    tx_bytes << TX_WITH_WITNESS(tx);

    CBlockHeaderAndShortTxIDs cmpct;
    cmpct.header.nVersion = 0x20000000;
    cmpct.header.nBits = 0x1d00ffff;
    cmpct.nonce = 1;
    cmpct.prefilled.push_back(PrefilledTxEntry{0, tx});
    DataStream header_bytes;
    header_bytes << cmpct.header;
    ASSERT_EQ(header_bytes.size(), 80u);

    const CSerializedNetMsg msg{MakeSerializedNetMsg(NetMsgType::CMPCTBLOCK, cmpct)};
    EXPECT_EQ(msg.msg_type, "cmpctblock");
    EXPECT_EQ(msg.payload.size(), 91u + tx_bytes.size());
    EXPECT_EQ(HexStr(msg.payload), HexStr(std::span{header_bytes}) + "0100000000000000" "00" "01" "00" + HexStr(std::span{tx_bytes}));

    cmpct.prefilled.clear();
    cmpct.short_ids = {0x123456789ABC, 0xFFFFFFFFFFFF};
    EXPECT_EQ(HexStr(MakeSerializedNetMsg("cmpctblock", cmpct).payload).substr(176),
              "02" "bc9a78563412" "ffffffffffff" "00");

    cmpct.short_ids = {1, uint64_t{1} << 48};
    test::ExpectIosFailure([&] { (void)MakeSerializedNetMsg("cmpctblock", cmpct); }, "CustomUintFormatter value out of range");

    cmpct.short_ids.clear();
    cmpct.prefilled = {PrefilledTxEntry{300, tx}};
    EXPECT_EQ(HexStr(MakeSerializedNetMsg("cmpctblock", cmpct).payload).substr(176, 10), "00" "01" "fd2c01");
}
