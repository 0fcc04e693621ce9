// PROPFIND answers taken apart with libexpat, namespace-aware, so that any
// prefix the server chooses for "DAV:" is understood and elements of other
// namespaces are passed over.
#include "config_multistatus.h"

#include <expat.h>

#include <climits>
#include <cstring>
#include <memory>

namespace
{

// Separator between namespace and local name in the names expat reports.
const char kNsSeparator = ' ';

// Every open element goes on the stack as one of these, other included, so that the depth and
// parent tests also hold around elements the parse does not use.
enum class Element {
    other,
    multistatus,
    response,
    href,
    propstat,
    status,
    resourcetype,
    collection
};

struct Known {
    const char *name;
    Element element;
};
// Expat joins namespace and local name with the separator it was given, so the blank in these
// strings must stay equal to kNsSeparator; otherwise nothing matches and the root test refuses
// each answer.
const Known kKnown[] = {
    {"DAV: multistatus", Element::multistatus},
    {"DAV: response", Element::response},
    {"DAV: href", Element::href},
    {"DAV: propstat", Element::propstat},
    {"DAV: status", Element::status},
    {"DAV: resourcetype", Element::resourcetype},
    {"DAV: collection", Element::collection},
};

Element element_of(const char *name)
{
    for (const Known &k : kKnown)
        if (std::strcmp(name, k.name) == 0) return k.element;
    return Element::other;
}

// Shared by the callbacks as expat's user data, for the length of one XML_Parse call. The current
// and propstat fields fill up between start and end tags.
struct ParseState {
    XML_Parser parser = nullptr;
    size_t maxEntries = 0;
    std::vector<MultistatusEntry> *entries = nullptr;
    std::vector<Element> stack;
    bool refused = false;
    bool sawRoot = false;
    // The response being read.
    MultistatusEntry current;
    bool hrefSeen = false;
    // The propstat being read.
    bool propstatCollection = false;
    int propstatStatus = 0;
    // Text of the href or status being read.
    std::string text;
};

// XML_FALSE makes the stop final, so XML_Parse reports an error. Expat may still deliver some
// callbacks after it, hence the refused test in the element and text handlers.
void refuse(ParseState *s)
{
    if (!s->refused) XML_StopParser(s->parser, XML_FALSE);
    s->refused = true;
}

// on_start calls this before its push and on_end after its pop, so the top of the stack is the
// parent in both.
Element parent_of(const ParseState *s)
{
    return s->stack.empty() ? Element::other : s->stack.back();
}

bool inside(const ParseState *s, Element e)
{
    for (Element x : s->stack)
        if (x == e) return true;
    return false;
}

void XMLCALL on_start(void *userData, const XML_Char *name, const XML_Char **)
{
    auto *s = static_cast<ParseState *>(userData);
    if (s->refused) return;
    Element e = element_of(name);
    if (s->stack.empty() && !s->sawRoot) {
        s->sawRoot = true;
        if (e != Element::multistatus) return refuse(s);
    }
    // Tested before the push: 32 elements may be open at once, and the 33rd refuses.
    if (s->stack.size() >= static_cast<size_t>(kMultistatusDepthMax)) return refuse(s);
    Element parent = parent_of(s);
    switch (e) {
    case Element::response:
        if (parent != Element::multistatus) break;
        if (s->entries->size() >= s->maxEntries) return refuse(s);
        s->current = MultistatusEntry();
        s->hrefSeen = false;
        break;
    // Each propstat is judged alone, so a collection found under a 404 must not carry over into
    // the next one.
    case Element::propstat:
        s->propstatCollection = false;
        s->propstatStatus = 0;
        break;
    case Element::href:
    case Element::status:
        s->text.clear();
        break;
    case Element::collection:
        if (parent == Element::resourcetype && inside(s, Element::propstat))
            s->propstatCollection = true;
        break;
    default:
        break;
    }
    s->stack.push_back(e);
}

void XMLCALL on_end(void *userData, const XML_Char *)
{
    auto *s = static_cast<ParseState *>(userData);
    if (s->refused || s->stack.empty()) return;
    Element e = s->stack.back();
    s->stack.pop_back();
    Element parent = parent_of(s);
    switch (e) {
    case Element::href:
        // The response's own href; hrefs inside properties are not it.
        if (parent == Element::response && !s->hrefSeen) {
            s->current.href = s->text;
            s->hrefSeen = true;
        }
        break;
    case Element::status:
        if (parent == Element::response)
            s->current.status = config_multistatus_status_code(s->text);
        else if (parent == Element::propstat)
            s->propstatStatus = config_multistatus_status_code(s->text);
        break;
    case Element::propstat:
        // Decided at the end tag, since the status may follow the resourcetype. A collection under
        // 404 changes nothing; one under 200 sets the flag, which later propstats do not clear.
        if (parent == Element::response && s->propstatCollection &&
            (s->propstatStatus == 0 || (s->propstatStatus >= 200 && s->propstatStatus < 300)))
            s->current.collection = true;
        break;
    case Element::response:
        // A response without an href is left out, but does not refuse the answer.
        if (parent == Element::multistatus && s->hrefSeen)
            s->entries->push_back(std::move(s->current));
        break;
    default:
        break;
    }
}

// Expat may deliver one text in several pieces, so they are appended until the end tag uses them.
// Text inside a child of an href or status is skipped, because the child is then on top of the
// stack.
void XMLCALL on_text(void *userData, const XML_Char *chunk, int len)
{
    auto *s = static_cast<ParseState *>(userData);
    if (s->refused || s->stack.empty() || len <= 0) return;
    Element e = s->stack.back();
    if (e != Element::href && e != Element::status) return;
    if (s->text.size() + static_cast<size_t>(len) > kMultistatusHrefMax) return refuse(s);
    s->text.append(chunk, static_cast<size_t>(len));
}

// A multistatus has no use for a document type: one refuses the answer
// before any of its declarations can define an entity.
void XMLCALL on_doctype(void *userData, const XML_Char *, const XML_Char *, const XML_Char *, int)
{
    refuse(static_cast<ParseState *>(userData));
}

struct ParserDeleter {
    void operator()(XML_ParserStruct *p) const { XML_ParserFree(p); }
};

} // namespace

// In "HTTP/1.1 404 Not Found" the blank is at index 8, the digits at 9 to 11 and a blank at 12,
// which gives 404. "HTTP/1.1 2000" gives 0, because a fourth digit stands at 12.
int config_multistatus_status_code(const std::string &statusLine)
{
    // "HTTP/" version, blank, three digits, then a blank or the end.
    size_t i = 0;
    while (i < statusLine.size() && (statusLine[i] == ' ' || statusLine[i] == '\t' ||
                                     statusLine[i] == '\r' || statusLine[i] == '\n'))
        ++i;
    // For a text of blanks alone i equals the size, which compare accepts as an empty rest, so the
    // result is 0.
    if (statusLine.compare(i, 5, "HTTP/") != 0) return 0;
    size_t sp = statusLine.find(' ', i);
    if (sp == std::string::npos || sp + 4 > statusLine.size()) return 0;
    int code = 0;
    for (size_t k = sp + 1; k < sp + 4; ++k) {
        char c = statusLine[k];
        if (c < '0' || c > '9') return 0;
        code = code * 10 + (c - '0');
    }
    if (sp + 4 < statusLine.size() && statusLine[sp + 4] != ' ' && statusLine[sp + 4] != '\r' &&
        statusLine[sp + 4] != '\n')
        return 0;
    return code;
}

bool config_multistatus_parse(const char *text, size_t len, size_t maxEntries,
                              std::vector<MultistatusEntry> *entries)
{
    entries->clear();
    // The upper bound keeps the cast to int for XML_Parse from overflowing.
    if (!text || len == 0 || len > static_cast<size_t>(INT_MAX)) return false;
    std::unique_ptr<XML_ParserStruct, ParserDeleter> parser(
        XML_ParserCreateNS(nullptr, kNsSeparator));
    if (!parser) return false;
    ParseState state;
    state.parser = parser.get();
    state.maxEntries = maxEntries;
    state.entries = entries;
    XML_SetUserData(parser.get(), &state);
    XML_SetElementHandler(parser.get(), on_start, on_end);
    XML_SetCharacterDataHandler(parser.get(), on_text);
    XML_SetStartDoctypeDeclHandler(parser.get(), on_doctype);
    XML_SetParamEntityParsing(parser.get(), XML_PARAM_ENTITY_PARSING_NEVER);
    // The whole text goes in as the final piece, so a document that breaks off early is an error.
    enum XML_Status rc = XML_Parse(parser.get(), text, static_cast<int>(len), XML_TRUE);
    if (rc != XML_STATUS_OK || state.refused || !state.sawRoot) {
        // Responses completed before the failure are already stored and have to go.
        entries->clear();
        return false;
    }
    return true;
}
