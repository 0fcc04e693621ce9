// The PROPFIND answer parser: answers as real WebDAV servers write them,
// and answers it must refuse whole without harm.
#include "config_multistatus.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace
{

// Feeds XML texts to config_multistatus_parse and checks the entries it yields. Texts that should
// parse go through parse_ok, which notes a failure and still returns what it has, so the tests
// assert the count before they index. Refused texts sit in a table that mixes literals with the
// output of the nested and responses builders, and each must leave the entry vector empty. Status
// lines are checked apart, on plain strings.
const size_t kManyEntries = 100;

std::vector<MultistatusEntry> parse_ok(const std::string &xml, size_t limit = kManyEntries)
{
    std::vector<MultistatusEntry> entries;
    // A non-fatal check, because gtest's ASSERT macros can only stand in functions that return
    // void. The answer is printed on failure.
    EXPECT_TRUE(config_multistatus_parse(xml.data(), xml.size(), limit, &entries)) << xml;
    return entries;
}

// nginx with its dav-ext module, Depth 1: a collection, a file with an odd
// name, a sub-collection.
const char kNginxAnswer[] = R"(<?xml version="1.0" encoding="utf-8" ?>
<D:multistatus xmlns:D="DAV:">
<D:response>
<D:href>/setting/</D:href>
<D:propstat><D:prop><D:displayname>setting</D:displayname>
<D:resourcetype><D:collection/></D:resourcetype><D:lockdiscovery/>
</D:prop><D:status>HTTP/1.1 200 OK</D:status></D:propstat>
</D:response>
<D:response>
<D:href>/setting/sp%20ace%25</D:href>
<D:propstat><D:prop><D:displayname>sp ace%</D:displayname>
<D:getcontentlength>1</D:getcontentlength><D:resourcetype></D:resourcetype>
</D:prop><D:status>HTTP/1.1 200 OK</D:status></D:propstat>
</D:response>
<D:response>
<D:href>/setting/a/</D:href>
<D:propstat><D:prop><D:resourcetype><D:collection/></D:resourcetype></D:prop>
<D:status>HTTP/1.1 200 OK</D:status></D:propstat>
</D:response>
</D:multistatus>
)";

// lighttpd's mod_webdav: one line of properties, a second namespace.
const char kLighttpdAnswer[] =
    R"(<?xml version="1.0" encoding="utf-8"?>
<D:multistatus xmlns:D="DAV:" xmlns:ns0="urn:uuid:c2f41010-65b3-11d1-a29f-00aa00c14882/">
<D:response>
<D:href>/setting/net/</D:href>
<D:propstat>
<D:prop>
<D:getcontenttype>httpd/unix-directory</D:getcontenttype><D:getlastmodified ns0:dt="dateTime.rfc1123">Fri, 18 Dec 2026 19:56:05 GMT</D:getlastmodified><D:resourcetype><D:collection/></D:resourcetype><D:supportedlock><D:lockentry><D:lockscope><D:exclusive/></D:lockscope><D:locktype><D:write/></D:locktype></D:lockentry></D:supportedlock><D:lockdiscovery></D:lockdiscovery></D:prop>
<D:status>HTTP/1.1 200 OK</D:status>
</D:propstat>
</D:response>
<D:response>
<D:href>/setting/net/mode</D:href>
<D:propstat>
<D:prop>
<D:getcontentlength>4</D:getcontentlength><D:resourcetype/></D:prop>
<D:status>HTTP/1.1 200 OK</D:status>
</D:propstat>
</D:response>
</D:multistatus>
)";

TEST(Multistatus, AnswersOfRealServers)
{
    auto nginx = parse_ok(kNginxAnswer);
    ASSERT_EQ(nginx.size(), 3u);
    EXPECT_EQ(nginx[0].href, "/setting/");
    EXPECT_TRUE(nginx[0].collection);
    // Hrefs come back as they were sent: the escapes %20 and %25 are not decoded by the parser.
    EXPECT_EQ(nginx[1].href, "/setting/sp%20ace%25");
    EXPECT_FALSE(nginx[1].collection);
    // The 200 of this answer belongs to the propstat. The entry's status is for a status standing
    // directly in the response, and stays 0 when there is none.
    EXPECT_EQ(nginx[1].status, 0);
    EXPECT_EQ(nginx[2].href, "/setting/a/");
    EXPECT_TRUE(nginx[2].collection);

    auto lighttpd = parse_ok(kLighttpdAnswer);
    ASSERT_EQ(lighttpd.size(), 2u);
    EXPECT_TRUE(lighttpd[0].collection);
    EXPECT_EQ(lighttpd[1].href, "/setting/net/mode");
    // An empty resourcetype, written here as a self-closing element, means a plain file.
    EXPECT_FALSE(lighttpd[1].collection);
}

TEST(Multistatus, NamespacesStatusesAndForeignElements)
{
    // Any prefix (or the default namespace) for DAV:, absolute hrefs, a
    // response with a status of its own, a collection reported under a
    // failed propstat (not a collection), hrefs inside properties, and
    // elements of another namespace named like DAV: ones.
    const std::string xml = R"(<?xml version="1.0"?>
<multistatus xmlns="DAV:" xmlns:x="urn:other">
 <response><href>http://127.0.0.1:8080/setting/a</href>
  <propstat><prop><x:href>/nope</x:href><resourcetype><x:collection/></resourcetype></prop>
  <status>HTTP/1.1 200 OK</status></propstat></response>
 <response><href>/setting/gone</href><status>HTTP/1.1 404 Not Found</status></response>
 <response><href>/setting/c/</href>
  <propstat><prop><resourcetype><collection/></resourcetype></prop>
  <status>HTTP/1.1 403 Forbidden</status></propstat></response>
 <response><href>/setting/d/</href>
  <propstat><prop><current-user-principal><href>/principal</href></current-user-principal>
  <resourcetype><collection/></resourcetype></prop></propstat></response>
 <x:response><href>/setting/foreign</href></x:response>
 <response><status>HTTP/1.1 200 OK</status></response>
</multistatus>)";
    auto e = parse_ok(xml);
    // Six response elements give four entries: the x:response is of another namespace, and the
    // last response has no href, so neither is reported.
    ASSERT_EQ(e.size(), 4u);
    EXPECT_EQ(e[0].href, "http://127.0.0.1:8080/setting/a");
    // The collection element in this resourcetype is of urn:other, so it does not count, just as
    // the x:href in the same propstat does not replace the response's own href.
    EXPECT_FALSE(e[0].collection);
    EXPECT_EQ(e[1].href, "/setting/gone");
    EXPECT_EQ(e[1].status, 404);
    EXPECT_FALSE(e[2].collection);
    // The href inside current-user-principal is a genuine DAV: element, so the namespace cannot
    // tell it apart; only its place in the tree does. Taking every DAV: href would give /principal
    // here.
    EXPECT_EQ(e[3].href, "/setting/d/");
    // This propstat has no status at all, and its properties still count; only a failed status,
    // like the 403 above, discards them.
    EXPECT_TRUE(e[3].collection);
}

TEST(Multistatus, EntityReferencesInHrefs)
{
    auto e = parse_ok("<D:multistatus xmlns:D='DAV:'><D:response>"
                      "<D:href>/setting/a&amp;b&#x41;</D:href></D:response></D:multistatus>");
    ASSERT_EQ(e.size(), 1u);
    // The predefined entity &amp; and the character reference &#x41; (hex 41, the letter A) are
    // resolved, even though a text that declares entities of its own is refused below.
    EXPECT_EQ(e[0].href, "/setting/a&bA");
}

// Puts the given number of x elements inside each other below the root, so the deepest level is
// one more than the argument: nested(3) has four levels.
std::string nested(int depth)
{
    std::string xml = "<D:multistatus xmlns:D='DAV:'>";
    for (int i = 0; i < depth; ++i)
        xml += "<x>";
    for (int i = 0; i < depth; ++i)
        xml += "</x>";
    return xml + "</D:multistatus>";
}

// A well-formed answer with n entries, hrefs numbered from /setting/0 to n - 1. Two of them joined
// make a text with two roots.
std::string responses(size_t n)
{
    std::string xml = "<D:multistatus xmlns:D='DAV:'>";
    for (size_t i = 0; i < n; ++i)
        xml += "<D:response><D:href>/setting/" + std::to_string(i) + "</D:href></D:response>";
    return xml + "</D:multistatus>";
}

TEST(Multistatus, HostileAndBrokenAnswersAreRefused)
{
    // Each entity repeats the one before ten times: a is 10 characters, b 100, c 1000 and d 10000,
    // so the short href would grow to 30000 characters if expanded.
    const std::string laughs = R"(<?xml version="1.0"?>
<!DOCTYPE m [<!ENTITY a "aaaaaaaaaa"><!ENTITY b "&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;">
<!ENTITY c "&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;"><!ENTITY d "&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;">]>
<D:multistatus xmlns:D="DAV:"><D:response><D:href>&d;&d;&d;</D:href></D:response></D:multistatus>)";
    // Resolving this entity would pull the content of a local file into an href.
    const std::string external = R"(<?xml version="1.0"?>
<!DOCTYPE m [<!ENTITY x SYSTEM "file:///etc/passwd">]>
<D:multistatus xmlns:D="DAV:"><D:response><D:href>&x;</D:href></D:response></D:multistatus>)";
    // The limit is the highest number of entries accepted. It is kManyEntries, out of the way,
    // except in the case meant to hit it, where 11 responses meet a limit of 10. The long href is
    // a slash plus kMultistatusHrefMax letters, one character over the maximum.
    const struct {
        const char *what;
        std::string xml;
        size_t limit;
    } cases[] = {
        {"entity expansion", laughs, kManyEntries},
        {"external entity", external, kManyEntries},
        {"undeclared entity", "<D:multistatus xmlns:D='DAV:'>&x;</D:multistatus>", kManyEntries},
        {"not XML", "HTTP/1.1 200 OK\r\n\r\nhello", kManyEntries},
        {"empty", "", kManyEntries},
        {"other root", "<D:error xmlns:D='DAV:'><D:propfind-finite-depth/></D:error>",
         kManyEntries},
        {"root without namespace",
         "<multistatus><response><href>/a</href></response>"
         "</multistatus>",
         kManyEntries},
        {"cut off", std::string(kNginxAnswer).substr(0, 300), kManyEntries},
        {"unclosed", "<D:multistatus xmlns:D='DAV:'><D:response>", kManyEntries},
        {"two roots", responses(1) + responses(1), kManyEntries},
        {"nested too deep", nested(kMultistatusDepthMax), kManyEntries},
        {"more entries than allowed", responses(11), 10},
        {"href too long",
         "<D:multistatus xmlns:D='DAV:'><D:response><D:href>/" +
             std::string(kMultistatusHrefMax, 'a') + "</D:href></D:response></D:multistatus>",
         kManyEntries},
        {"zero byte inside", std::string("<D:multistatus xmlns:D='DAV:'>\0</D:multistatus>", 45),
         kManyEntries},
    };
    for (const auto &c : cases) {
        // The vector starts with one entry, so finding it empty afterwards proves that a refusal
        // clears the output, including whatever the caller had in it.
        std::vector<MultistatusEntry> entries{MultistatusEntry()};
        EXPECT_FALSE(config_multistatus_parse(c.xml.data(), c.xml.size(), c.limit, &entries))
            << c.what;
        EXPECT_TRUE(entries.empty()) << c.what;
    }
    // Just inside the bounds is accepted.
    EXPECT_EQ(parse_ok(responses(10), 10).size(), 10u);
    // With the root this is exactly kMultistatusDepthMax levels, one fewer than the refused case.
    // The x elements are not responses, so the accepted answer has no entries.
    EXPECT_EQ(parse_ok(nested(kMultistatusDepthMax - 1)).size(), 0u);
}

TEST(Multistatus, StatusCodes)
{
    // A code counts only as exactly three digits after an HTTP version: 20 and 2000 both give 0,
    // and so does a bare "200 OK". Leading blanks are skipped and the reason text may be missing.
    // Zero thus stands for every line without a usable code.
    const struct {
        const char *line;
        int code;
    } cases[] = {
        {"HTTP/1.1 200 OK", 200},
        {"HTTP/1.1 404 Not Found", 404},
        {" HTTP/1.0 207", 207},
        {"HTTP/1.1 20 OK", 0},
        {"HTTP/1.1 2000 OK", 0},
        {"200 OK", 0},
        {"", 0},
        {"HTTP/1.1 abc", 0},
    };
    for (const auto &c : cases)
        EXPECT_EQ(config_multistatus_status_code(c.line), c.code) << c.line;
}

} // namespace
