// Line reader: key decoding, history ring, completion hook and line ends on
// top of the VT100 edit buffer.
#include "vell_readline.h"

#include <stddef.h>
#include <stdlib.h>
#include <string.h>

#include <optional>

namespace
{

// Bounds that keep the ring's one allocation far from size_t overflow on a
// 32-bit device.
const uint32_t kMaxHistorySlots = 1024;
const uint32_t kMaxLineSize = 64 * 1024;

const char kEofLine[] = "exit";
// Candidate listing: three to a row, 25 columns each.
const unsigned kListColumns = 3;

// Makes the reader's output the console sink for one call and puts the
// previous sink back on every way out; a reader without an output of its own
// leaves the current sink as it is.
class OutputScope
{
  public:
    explicit OutputScope(const vell_readline_t *r)
    {
        if (r->out_fn) scope_.emplace(r->out_fn, r->out_ctx);
    }

  private:
    std::optional<VellConsoleScope> scope_;
};

vell_readline_history_t *history_alloc(uint32_t count, uint32_t size)
{
    size_t header = sizeof(vell_readline_history_t);
    size_t slots = sizeof(char *) * count;
    size_t total = header + slots + static_cast<size_t>(count) * size;
    char *block = static_cast<char *>(calloc(1, total));
    if (!block) return nullptr;
    vell_readline_history_t *h = reinterpret_cast<vell_readline_history_t *>(block);
    h->count = count;
    h->size = size;
    h->browse = count;
    h->newest = 0;
    h->items = reinterpret_cast<char **>(block + header);
    char *text = block + header + slots;
    for (uint32_t i = 0; i < count; i++)
        h->items[i] = text + static_cast<size_t>(i) * size;
    return h;
}

bool browsing(const vell_readline_history_t *h)
{
    return h->browse < h->count;
}

// Stores a completed non-empty line unless it repeats the newest entry.
void history_store(vell_readline_history_t *h, const char *line)
{
    h->browse = h->count;
    if (strcmp(h->items[h->newest], line) == 0) return;
    h->newest = (h->newest + 1) % h->count;
    vell_strlcpy(h->items[h->newest], line, h->size);
}

// Up or down: replaces the line on the screen with the history entry.
void recall(vell_readline_t *r, unsigned key)
{
    const char *entry = readline_history_step(
        r->history, key == VT100_KEY_UP ? READLINE_HISTORY_OLDER : READLINE_HISTORY_NEWER);
    vt100_str_erase(r->edit);
    if (entry) vt100_str_put_str(r->edit, entry, 1);
}

// The edit buffer learns the terminal's width and where the line starts.
void place_line(vell_readline_t *r, const char *prompt)
{
    vt100_str_t *e = r->edit;
    vt100_str_set_screen(e, r->cols, vt100_str_text_width(prompt ? prompt : "", e->utf8));
}

bool blank(char c)
{
    return c == ' ' || c == '\t';
}

// The start of the word before the cursor (blanks before it skipped).
uint32_t word_start(const vt100_str_t *e)
{
    const char *text = vt100_str_get(e);
    uint32_t at = e->cursor;
    while (at > 0 && blank(text[at - 1]))
        at--;
    while (at > 0 && !blank(text[at - 1]))
        at--;
    return at;
}

// The end of the word after the cursor (blanks before it skipped).
uint32_t word_end(const vt100_str_t *e)
{
    const char *text = vt100_str_get(e);
    uint32_t at = e->cursor;
    while (at < e->len && blank(text[at]))
        at++;
    while (at < e->len && !blank(text[at]))
        at++;
    return at;
}

const unsigned kCtrlA = 1;
const unsigned kCtrlC = 3;
const unsigned kCtrlE = 5;
const unsigned kCtrlK = 11;
const unsigned kCtrlL = 12;
const unsigned kCtrlU = 21;
const unsigned kCtrlW = 23;

// The prompt and the line on the terminal's current row (the output
// already chosen).
void redraw_line(vell_readline_t *r, const char *prompt)
{
    vell_printf("\r\033[K%s", prompt ? prompt : "");
    if (r->new_line) return;
    place_line(r, prompt);
    vt100_str_show(r->edit, 0);
}

// An editor key: true when key was one and has been applied.
bool editor_key(vell_readline_t *r, const char *prompt, unsigned key)
{
    vt100_str_t *e = r->edit;
    switch (key) {
    case VT100_KEY_NONE:
        return true;
    case VT100_KEY_HOME:
    case kCtrlA:
        vt100_str_move_to(e, 0);
        return true;
    case VT100_KEY_END:
    case kCtrlE:
        vt100_str_to_end(e);
        return true;
    case VT100_KEY_WORD_LEFT:
        vt100_str_move_to(e, word_start(e));
        return true;
    case VT100_KEY_WORD_RIGHT:
        vt100_str_move_to(e, word_end(e));
        return true;
    case kCtrlU:
        vt100_str_cut(e, 0, e->cursor);
        return true;
    case kCtrlK:
        vt100_str_cut(e, e->cursor, e->len);
        return true;
    case kCtrlW:
        vt100_str_cut(e, word_start(e), e->cursor);
        return true;
    case kCtrlL:
        vell_printf("\033[H\033[2J");
        redraw_line(r, prompt);
        return true;
    default:
        return false;
    }
}

void complete(vell_readline_t *r, const char *prompt)
{
    if (!r->complete_cb) return;
    vt100_str_t *e = r->edit;
    uint32_t size = e->size;
    vell_strlcpy(r->scratch, vt100_str_get(e), size);
    size_t before = strlen(r->scratch);
    int rc = r->complete_cb(r->complete_data, r->scratch);
    if (rc == VELL_READLINE_COMPLETE_NONE) return;
    r->scratch[size - 1] = '\0';
    if (rc == VELL_READLINE_COMPLETE_UNIQUE) {
        // The completion is echoed at the end of the line, so the terminal
        // cursor goes there first.
        vt100_str_to_end(e);
        size_t after = strlen(r->scratch);
        if (after + 1 <= size - 1) {
            r->scratch[after] = ' ';
            r->scratch[after + 1] = '\0';
        }
        vt100_str_put_str(e, r->scratch, 0);
        vt100_str_show(e, static_cast<uint32_t>(before));
    } else {
        // The candidate listing left the terminal on a fresh line.
        vell_printf("%s", prompt ? prompt : "");
        vt100_str_put_str(e, r->scratch, 0);
        vt100_str_show(e, 0);
    }
}

} // namespace

extern "C" {

vell_readline_t *vell_readline_open(vell_readline_complete_fn complete_cb, void *complete_data,
                                    uint32_t count, uint32_t size)
{
    if (count < 1 || count > kMaxHistorySlots || size < 2 || size > kMaxLineSize) return nullptr;
    vell_readline_t *r = static_cast<vell_readline_t *>(calloc(1, sizeof(vell_readline_t)));
    if (!r) return nullptr;
    r->history = history_alloc(count, size);
    if (!r->history) {
        free(r);
        return nullptr;
    }
    if (complete_cb) {
        r->scratch = static_cast<char *>(calloc(1, size));
        if (!r->scratch) {
            free(r->history);
            free(r);
            return nullptr;
        }
    }
    r->edit = vt100_str_init(size);
    r->complete_cb = complete_cb;
    r->complete_data = complete_data;
    r->new_line = 1;
    vt100_keymap_init(&r->keymap);
    return r;
}

void vell_readline_close(vell_readline_t *reader)
{
    if (!reader) return;
    free(reader->history);
    vt100_str_fini(reader->edit);
    free(reader->scratch);
    free(reader);
}

void vell_readline_set_output(vell_readline_t *reader, vell_console_write_fn fn, void *ctx)
{
    reader->out_fn = fn;
    reader->out_ctx = fn ? ctx : nullptr;
}

int vell_readline_feed(vell_readline_t *r, const char *prompt, unsigned char byte,
                       const char **line)
{
    *line = nullptr;
    OutputScope out(r);
    vt100_str_t *e = r->edit;
    if (r->new_line) {
        vt100_str_clear(e);
        vt100_keymap_set_extended(&r->keymap, r->editor_keys);
        r->new_line = 0;
    }
    place_line(r, prompt);
    unsigned key = vt100_keymap_conv(&r->keymap, byte);
    if (key == VT100_KEYMAP_PENDING) return VELL_READLINE_PENDING;
    if (r->editor_keys && key == kCtrlC) {
        vt100_str_key_seen(e);
        vt100_str_to_end(e);
        vell_printf("^C\n");
        r->new_line = 1;
        r->history->browse = r->history->count;
        return VELL_READLINE_CANCEL;
    }
    if (r->editor_keys && editor_key(r, prompt, key)) {
        vt100_str_key_seen(e);
        return VELL_READLINE_PENDING;
    }
    if (key == VT100_KEY_UP || key == VT100_KEY_DOWN || key == VELL_READLINE_KEY_TAB ||
        key == VELL_READLINE_KEY_EOF)
        vt100_str_key_seen(e);
    if (key == VT100_KEY_UP || key == VT100_KEY_DOWN) {
        recall(r, key);
        return VELL_READLINE_PENDING;
    }
    if (key == VELL_READLINE_KEY_TAB) {
        complete(r, prompt);
        return VELL_READLINE_PENDING;
    }
    if (key == VELL_READLINE_KEY_EOF && e->len == 0) return VELL_READLINE_EOF;

    vt100_str_put(e, key);
    if (!vt100_str_eof(e)) return VELL_READLINE_PENDING;

    vell_printf("\n");
    r->new_line = 1;
    if (e->len == 0) {
        *line = "";
        return VELL_READLINE_LINE;
    }
    history_store(r->history, vt100_str_get(e));
    *line = r->history->items[r->history->newest];
    return VELL_READLINE_LINE;
}

const char *vell_readline_char(vell_readline_t *reader, const char *prompt, unsigned char byte)
{
    const char *line = nullptr;
    switch (vell_readline_feed(reader, prompt, byte, &line)) {
    case VELL_READLINE_LINE:
        return line;
    case VELL_READLINE_EOF:
        return kEofLine;
    default:
        return nullptr;
    }
}

void vell_readline_redraw(vell_readline_t *r, const char *prompt)
{
    OutputScope out(r);
    redraw_line(r, prompt);
}

void vell_readline_set_editor_keys(vell_readline_t *reader, int on)
{
    reader->editor_keys = on ? 1 : 0;
    vt100_keymap_set_extended(&reader->keymap, reader->editor_keys);
}

void vell_readline_history_add(vell_readline_t *reader, const char *line)
{
    if (line && line[0]) history_store(reader->history, line);
}

const char *vell_readline_history_entry(const vell_readline_t *reader, unsigned age)
{
    const vell_readline_history_t *h = reader->history;
    if (age >= h->count) return nullptr;
    const char *entry = h->items[(h->newest + h->count - age) % h->count];
    return entry[0] ? entry : nullptr;
}

void vell_readline_set_utf8(vell_readline_t *reader, int on)
{
    vt100_str_set_utf8(reader->edit, on);
}

void vell_readline_set_width(vell_readline_t *reader, uint32_t cols)
{
    reader->cols = cols;
}

void vell_readline_resize(vell_readline_t *r, const char *prompt, uint32_t cols)
{
    OutputScope out(r);
    // The rows stay as the old width wrapped them (a VT100 does not wrap
    // them again): up to the prompt's row, erase from there (the new width
    // may need fewer rows), then the line anew.
    if (!r->new_line) {
        place_line(r, prompt);
        uint32_t row = vt100_str_cursor_row(r->edit);
        if (row > 0) vell_printf("\033[%uA", static_cast<unsigned>(row));
    }
    vell_printf("\r\033[J");
    r->cols = cols;
    vell_readline_redraw(r, prompt);
}

void vell_readline_candidates_init(vell_readline_candidates_t *c, char *best, uint32_t size,
                                   int listing)
{
    c->best = best;
    c->size = size;
    c->count = 0;
    c->listing = listing;
    best[0] = '\0';
}

void vell_readline_candidates_add(vell_readline_candidates_t *c, const char *candidate)
{
    if (c->count == 0) {
        vell_strlcpy(c->best, candidate, c->size);
    } else {
        if (c->listing) {
            if (c->count == 1) vell_printf("\n%-25s ", c->best);
            vell_printf("%-25s ", candidate);
        }
        size_t i = 0;
        while (c->best[i] != '\0' && c->best[i] == candidate[i])
            i++;
        c->best[i] = '\0';
    }
    c->count++;
    if (c->listing && c->count > 1 && c->count % kListColumns == 0) vell_printf("\n");
}

unsigned vell_readline_candidates_done(vell_readline_candidates_t *c)
{
    if (c->listing && c->count > 1 && c->count % kListColumns != 0) vell_printf("\n");
    return c->count;
}

const char *readline_history_step(vell_readline_history_t *h, int direction)
{
    switch (direction) {
    case READLINE_HISTORY_OLDER: {
        if (!browsing(h)) {
            h->browse = h->newest;
            return h->items[h->browse];
        }
        uint32_t candidate = h->browse == 0 ? h->count - 1 : h->browse - 1;
        // Browsing stops at the oldest entry; it never wraps to the newest.
        if (h->items[candidate][0] != '\0' && candidate != h->newest) h->browse = candidate;
        return h->items[h->browse];
    }
    case READLINE_HISTORY_NEWER:
        if (!browsing(h)) return nullptr;
        if (h->browse == h->newest) {
            h->browse = h->count;
            return nullptr;
        }
        h->browse = (h->browse + 1) % h->count;
        return h->items[h->browse];
    case READLINE_HISTORY_CURRENT:
        return h->items[browsing(h) ? h->browse : h->newest];
    default:
        return nullptr;
    }
}

} // extern "C"
