/*
 * Checks the wire side of the kes_config protocol: how a subject splits into an operation word and
 * a name and is put together again, how the payload headers are written and read back, what the
 * operation table holds, and which payload lengths each layout form accepts. The tests share no
 * state. LayoutFits builds its payloads with put functions that ReadersCheckLength compares byte
 * by byte, so after a layout change look at ReadersCheckLength first.
 */
#include "config_proto.h"
#include "config_vbuf.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <set>
#include <string>

// The part after the prefix splits at its first '.', so "read.kescfg.net.mode" gives op "read" and
// the name keeps its later dots. With no '.' the word doubles as the name ("readv" yields "readv"
// twice), while a trailing '.' as in "sync." yields an empty name.
TEST(ConfigProto, SubjectDecode)
{
    struct Case {
        const char *subject;
        const char *op;
        const char *name;
    };
    const Case cases[] = {
        {"kes_config.read.kescfg.net.mode", "read", "kescfg.net.mode"},
        {"kes_config.readv", "readv", "readv"},
        {"kes_config.readv.x", "readv", "x"},
        {"kes_config.sync", "sync", "sync"},
        {"kes_config.sync.", "sync", ""},
        {"kes_config.factory_reset", "factory_reset", "factory_reset"},
        {"kes_config.validate.register", "validate", "register"},
        {"kes_config.clnt_validate.v1", "clnt_validate", "v1"},
        {"kes_config.readm.kescfg.a.*", "readm", "kescfg.a.*"},
        {"kes_config.", "", ""},
        {"kes_config..x", "", "x"},
        // Only 16 characters of the word are kept; the name still starts
        // after the '.' that ends the word.
        {"kes_config.abcdefghijklmnopqrst.n", "abcdefghijklmnop", "n"},
        {"kes_config.abcdefghijklmnopq", "abcdefghijklmnop", "abcdefghijklmnopq"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.subject);
        kes_config_subject_t s;
        // s starts uninitialised, so a failed decode has to end the test before its strings are
        // compared.
        ASSERT_EQ(0, kes_config_subject_decode(c.subject, &s));
        EXPECT_STREQ(c.op, s.op);
        EXPECT_STREQ(c.name, s.name);
    }
    // The prefix must match from the first character and include its '.': "kes_config" alone is
    // refused, while "kes_config." above decodes to two empty strings.
    for (const char *bad : {"kes_config", "kes_conf.read.x", "xkes_config.read.x", ""}) {
        kes_config_subject_t s;
        EXPECT_EQ(KES_CONFIG_PROTO_NO_PREFIX, kes_config_subject_decode(bad, &s)) << bad;
    }
}

TEST(ConfigProto, SubjectBuild)
{
    char buf[KES_CONFIG_SUBJECT_SIZE];
    // 10 characters for "kes_config", 5 for ".read" and 9 for ".kescfg.a" make 24; the terminator
    // is not counted.
    EXPECT_EQ(24u, kes_config_subject_build(buf, sizeof buf, "read", "kescfg.a"));
    EXPECT_STREQ("kes_config.read.kescfg.a", buf);
    // A null name and an empty one both drop the second '.', so decoding the result gives the name
    // "sync", not "".
    kes_config_subject_build(buf, sizeof buf, "sync", nullptr);
    EXPECT_STREQ("kes_config.sync", buf);
    kes_config_subject_build(buf, sizeof buf, "sync", "");
    EXPECT_STREQ("kes_config.sync", buf);

    // Cut at 511 characters, always terminated.
    const std::string longname(600, 'n');
    // "kes_config.read." takes 16 characters, so 495 of the 600 n's fit. The return value is the
    // length stored, not the 616 the whole subject would need, which is what snprintf would
    // report.
    EXPECT_EQ(511u, kes_config_subject_build(buf, sizeof buf, "read", longname.c_str()));
    EXPECT_EQ(511u, std::strlen(buf));
    EXPECT_EQ(0, std::strncmp(buf, "kes_config.read.nnn", 19));
}

// Fixed layouts round-trip at their offsets, and every reader refuses a
// payload one byte short of what it needs. Payloads are copied into blocks of
// exactly their length so that AddressSanitizer sees any overread.
TEST(ConfigProto, ReadersCheckLength)
{
    unsigned char wire[64];
    // A byte that the first put leaves unwritten shows up as 0xee in the comparison after it.
    std::memset(wire, 0xee, sizeof wire);

    // The block dies at the end of the calling statement unless it is kept in a variable. That is
    // long enough where only the return code or fields copied into a struct are looked at.
    auto exact = [](const unsigned char *p, size_t n) {
        std::unique_ptr<unsigned char[]> b(new unsigned char[n ? n : 1]);
        std::memcpy(b.get(), p, n);
        return b;
    };

    ASSERT_EQ(12u, kes_config_read_req_put(wire, 4, 3));
    // Four 0xff bytes (-1) come first, then max_len 4 and type 3, each with its lowest byte in
    // front.
    const unsigned char read_req[12] = {0xff, 0xff, 0xff, 0xff, 4, 0, 0, 0, 3, 0, 0, 0};
    EXPECT_EQ(0, std::memcmp(read_req, wire, 12));
    kes_config_read_req_t rq;
    EXPECT_EQ(0, kes_config_read_req_get(exact(wire, 12).get(), 12, &rq));
    EXPECT_EQ(4u, rq.max_len);
    EXPECT_EQ(3, rq.type);
    EXPECT_EQ(KES_CONFIG_PROTO_SHORT, kes_config_read_req_get(exact(wire, 11).get(), 11, &rq));

    // read reply: result 0, type 3, length 4, value 12 (16 bytes)
    size_t n = kes_config_read_rsp_put(wire, 0, 3, 4);
    int32_t twelve = 12;
    std::memcpy(wire + n, &twelve, 4);
    const unsigned char read_rsp[16] = {0, 0, 0, 0, 3, 0, 0, 0, 4, 0, 0, 0, 12, 0, 0, 0};
    EXPECT_EQ(0, std::memcmp(read_rsp, wire, 16));
    kes_config_read_rsp_t rr;
    const void *value = nullptr;
    // Kept in a variable because the reader hands back a pointer into the payload, 12 bytes in,
    // which is compared after the call.
    auto rsp = exact(wire, 16);
    EXPECT_EQ(0, kes_config_read_rsp_get(rsp.get(), 16, &rr, &value));
    EXPECT_EQ(rsp.get() + 12, value);
    EXPECT_EQ(4u, rr.length);
    // At 15 bytes the header is whole but only 3 of the 4 declared value bytes are there; at 11
    // the header itself is cut.
    EXPECT_EQ(KES_CONFIG_PROTO_SHORT,
              kes_config_read_rsp_get(exact(wire, 15).get(), 15, &rr, &value));
    EXPECT_EQ(KES_CONFIG_PROTO_SHORT,
              kes_config_read_rsp_get(exact(wire, 11).get(), 11, &rr, &value));

    // write payload whose declared length runs past the end
    ASSERT_EQ(12u, kes_config_write_put(wire, 2, 0xfffffff0u));
    kes_config_write_hdr_t wh;
    EXPECT_EQ(KES_CONFIG_PROTO_SHORT, kes_config_write_get(exact(wire, 20).get(), 20, &wh, &value));
    // a delete: -1, type 0, length 0
    ASSERT_EQ(12u, kes_config_write_put(wire, KES_CONFIG_TYPE_ZERO, 0));
    const unsigned char del[12] = {0xff, 0xff, 0xff, 0xff, 0, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(0, std::memcmp(del, wire, 12));
    EXPECT_EQ(0, kes_config_write_get(exact(wire, 12).get(), 12, &wh, &value));
    EXPECT_EQ(0u, wh.length);

    ASSERT_EQ(8u, kes_config_stat_rsp_put(wire, -2, 0x1234));
    kes_config_stat_rsp_t st;
    EXPECT_EQ(0, kes_config_stat_rsp_get(exact(wire, 8).get(), 8, &st));
    EXPECT_EQ(-2, st.result);
    EXPECT_EQ(0x1234u, st.status);
    EXPECT_EQ(KES_CONFIG_PROTO_SHORT, kes_config_stat_rsp_get(exact(wire, 7).get(), 7, &st));

    ASSERT_EQ(4u, kes_config_reset_rsp_put(wire, 0));
    kes_config_reset_rsp_t rs;
    EXPECT_EQ(0, kes_config_reset_rsp_get(exact(wire, 4).get(), 4, &rs));
    // With a null payload of length 0, the length has to be tested before the pointer is read.
    EXPECT_EQ(KES_CONFIG_PROTO_SHORT, kes_config_reset_rsp_get(nullptr, 0, &rs));

    ASSERT_EQ(8u, kes_config_readm_hdr_put(wire, 3));
    kes_config_readm_hdr_t mh;
    EXPECT_EQ(0, kes_config_readm_hdr_get(exact(wire, 8).get(), 8, &mh));
    EXPECT_EQ(3u, mh.count);
    EXPECT_EQ(KES_CONFIG_PROTO_SHORT, kes_config_readm_hdr_get(exact(wire, 5).get(), 5, &mh));

    ASSERT_EQ(4u, kes_config_simple_req_put(wire));
    // A simple request is nothing but the -1 that also opens the read and write payloads, hence
    // the comparison with the first 4 bytes of del.
    EXPECT_EQ(0, std::memcmp(del, wire, 4));
}

// The operation table: every word's row is found by the word and sits at
// its id; the words the protocol has had are each there, of their kind and
// with kescfg serving the ones it always has.
TEST(ConfigProto, OperationTable)
{
    std::set<std::string> words;
    for (unsigned i = 0; i < KES_CONFIG_OPID_COUNT; ++i) {
        const kes_config_op_t &row = kes_config_ops[i];
        SCOPED_TRACE(row.word);
        EXPECT_EQ(i, unsigned(row.id));
        // The lookup returns the row inside the table, not a copy, so addresses can be compared.
        EXPECT_EQ(&row, kes_config_op_find(row.word));
        EXPECT_TRUE(words.insert(row.word).second);
        EXPECT_LE(std::strlen(row.word), KES_CONFIG_OP_MAX);
        // A signal has no reply.
        if (row.kind == KES_CONFIG_KIND_SIGNAL) {
            EXPECT_EQ(KES_CONFIG_LAYOUT_NONE, row.reply.form);
        }
    }
    struct Word {
        const char *word;
        kes_config_op_kind_t kind;
        bool served;
    };
    const Word known[] = {
        {"read", KES_CONFIG_KIND_REQUEST, true},
        {"readv", KES_CONFIG_KIND_REQUEST, true},
        {"readm", KES_CONFIG_KIND_REQUEST, true},
        {"stat", KES_CONFIG_KIND_REQUEST, true},
        {"factory_reset", KES_CONFIG_KIND_REQUEST, true},
        {"access", KES_CONFIG_KIND_REQUEST, true},
        {"confirm", KES_CONFIG_KIND_REQUEST, true},
        {"modifyv", KES_CONFIG_KIND_REQUEST, false},
        {"write", KES_CONFIG_KIND_SIGNAL, true},
        {"writev", KES_CONFIG_KIND_SIGNAL, true},
        {"delm", KES_CONFIG_KIND_SIGNAL, true},
        {"sync", KES_CONFIG_KIND_SIGNAL, true},
        {"validate", KES_CONFIG_KIND_SIGNAL, false},
        {"change", KES_CONFIG_KIND_SIGNAL, false},
        {"clnt_validate", KES_CONFIG_KIND_SIGNAL, false},
    };
    // All the words below are distinct and must be found, so equal counts mean that no row is left
    // out. A new operation therefore needs an entry here too.
    EXPECT_EQ(sizeof known / sizeof known[0], size_t(KES_CONFIG_OPID_COUNT));
    for (const Word &w : known) {
        SCOPED_TRACE(w.word);
        const kes_config_op_t *row = kes_config_op_find(w.word);
        ASSERT_NE(nullptr, row);
        EXPECT_EQ(w.kind, row->kind);
        EXPECT_EQ(w.served, row->served != 0);
    }
    // Matching is case-sensitive and covers the whole word: the shorter "rea" and the longer
    // "reads" both miss.
    for (const char *other : {"", "READ", "rea", "reads", "kes_config.read", "read.x"})
        EXPECT_EQ(nullptr, kes_config_op_find(other)) << other;
    EXPECT_EQ(nullptr, kes_config_op_find(nullptr));
}

// Each layout form against payloads of the right shape, one byte short, one
// byte over, and (value buffers) a record cut short.
TEST(ConfigProto, LayoutFits)
{
    unsigned char read_rsp[KES_CONFIG_READ_RSP_HDR_SIZE + 3];
    kes_config_read_rsp_put(read_rsp, 0, KES_CONFIG_TYPE_STRING, 3);
    std::memcpy(read_rsp + KES_CONFIG_READ_RSP_HDR_SIZE, "abc", 3);
    char *records = nullptr;
    // Offset 8 leaves room for the readm header, which can only be written afterwards because
    // records is null until this call. The record takes 12 + 12 + 4 bytes ("kescfg.a" and its
    // terminator are rounded up from 9 to 12), so used is 36.
    unsigned used = kes_config_vbuf_add(&records, KES_CONFIG_READM_HDR_SIZE, nullptr,
                                        KES_CONFIG_TYPE_INT, "kescfg.a", "\1\0\0\0", 4, 0);
    kes_config_readm_hdr_put(records, 1);
    std::unique_ptr<char, decltype(&std::free)> owned(records, &std::free);
    const std::string readm(records, used);
    const std::string vbuf = readm.substr(KES_CONFIG_READM_HDR_SIZE);
    // The payloads contain zero bytes, so their lengths are passed explicitly; built from a plain
    // C string they would end at the first zero.
    const std::string value(reinterpret_cast<const char *>(read_rsp), sizeof read_rsp);

    const kes_config_layout_t none = {KES_CONFIG_LAYOUT_NONE, 0};
    const kes_config_layout_t fixed = {KES_CONFIG_LAYOUT_FIXED, 8};
    const kes_config_layout_t with_value = {KES_CONFIG_LAYOUT_VALUE, KES_CONFIG_READ_RSP_HDR_SIZE};
    const kes_config_layout_t plain_vbuf = {KES_CONFIG_LAYOUT_VBUF, 0};
    const kes_config_layout_t headed_vbuf = {KES_CONFIG_LAYOUT_VBUF, KES_CONFIG_READM_HDR_SIZE};
    const kes_config_layout_t text = {KES_CONFIG_LAYOUT_TEXT, 0};
    struct Case {
        const char *what;
        const kes_config_layout_t *layout;
        std::string bytes;
        bool fits;
    };
    // A value payload must be exactly the header plus the declared length. A headed vbuf may be
    // empty, but once it has bytes it needs the whole 8-byte header. The count in that header is
    // not held against the records: "header alone" still says 1 and fits.
    const Case cases[] = {
        {"none, empty", &none, "", true},
        {"none, a byte", &none, "x", false},
        {"fixed", &fixed, std::string(8, '\0'), true},
        {"fixed, short", &fixed, std::string(7, '\0'), false},
        {"fixed, over", &fixed, std::string(9, '\0'), false},
        {"value", &with_value, value, true},
        {"value, cut", &with_value, value.substr(0, value.size() - 1), false},
        {"value, over", &with_value, value + "d", false},
        {"value, header cut", &with_value, value.substr(0, 11), false},
        {"vbuf", &plain_vbuf, vbuf, true},
        {"vbuf, empty", &plain_vbuf, "", true},
        {"vbuf, cut", &plain_vbuf, vbuf.substr(0, vbuf.size() - 1), false},
        {"headed vbuf", &headed_vbuf, readm, true},
        {"headed vbuf, empty", &headed_vbuf, "", true},
        {"headed vbuf, header alone", &headed_vbuf, readm.substr(0, 8), true},
        {"headed vbuf, header cut", &headed_vbuf, readm.substr(0, 7), false},
        {"headed vbuf, record cut", &headed_vbuf, readm.substr(0, readm.size() - 1), false},
        {"text", &text, "anything", true},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(c.fits, kes_config_layout_fits(c.layout, c.bytes.data(), c.bytes.size()) != 0)
            << c.what;
    }
}
