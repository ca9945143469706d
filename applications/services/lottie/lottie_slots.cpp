/* Slots resolved in one pass over the document's text: only the "slots" object is parsed into a
 * tree, and the properties that name a slot are replaced in a copy of the text. A parsed tree
 * costs some twenty times its text, so a tree of the whole document (and a second one printed
 * from it) would keep all but the smallest documents from playing. */
#include "lottie_slots.h"

#include <cJSON.h>
#include <core/memmgr.h>
#include <toolbox.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <memory>
#include <vector>

namespace {

struct JsonDeleter {
    void operator()(cJSON* json) const {
        cJSON_Delete(json);
    }
};
using Json = std::unique_ptr<cJSON, JsonDeleter>;

/* As deep as the JSON library nests. */
constexpr size_t kNestingMax = 1000;

/* [begin, end) of the text. */
struct Span {
    size_t begin = 0;
    size_t end = 0;
};

/* An object below the root whose first "sid" member is a string: the object and that string
 * (quotes included). */
struct SlotUse {
    Span object;
    Span sid;
};

struct Outline {
    bool has_slots = false;
    Span slots; /* the root's first "slots" member's value */
    std::vector<SlotUse> uses; /* in the order the objects end */
};

/* What the next value is to its container. */
struct Role {
    bool sid = false; /* the first "sid" member of an object */
    bool slots = false; /* the root's first "slots" member */
};

struct Frame {
    bool object;
    size_t begin;
    Role role;
    bool sid_seen;
    bool sid_string;
    Span sid;
};

/* Checks that text is one JSON object (whitespace around it) and outlines it; iterative, so the
 * depth costs no stack. */
class Scanner {
public:
    Scanner(const char* text, size_t length)
        : t_(text)
        , n_(length) {
    }

    bool run(Outline* outline) {
        out_ = outline;
        ws();
        if(i_ >= n_ || t_[i_] != '{') return false;
        bool want_value = true;
        Role role;
        for(;;) {
            ws();
            if(want_value) {
                if(i_ >= n_) return false;
                const size_t begin = i_;
                const char c = t_[i_];
                if(c == '{' || c == '[') {
                    if(stack_.size() >= kNestingMax) return false;
                    stack_.push_back(Frame{c == '{', begin, role, false, false, {}});
                    i_++;
                    ws();
                    if(i_ < n_ && t_[i_] == (c == '{' ? '}' : ']')) {
                        i_++;
                        close();
                        want_value = false;
                    } else if(c == '{' && !key(&role)) {
                        return false;
                    } else if(c == '[') {
                        role = Role{};
                    }
                    continue;
                }
                Span token;
                const bool is_string = c == '"';
                bool ok = is_string ? string(&token) :
                          c == 't'  ? word("true") :
                          c == 'f'  ? word("false") :
                          c == 'n'  ? word("null") :
                                      number();
                if(!ok) return false;
                ended(role, begin, is_string, token);
                want_value = false;
                continue;
            }
            if(stack_.empty()) return i_ == n_;
            if(i_ >= n_) return false;
            Frame& frame = stack_.back();
            if(t_[i_] == ',') {
                i_++;
                ws();
                if(frame.object && !key(&role)) return false;
                if(!frame.object) role = Role{};
                want_value = true;
            } else if(t_[i_] == (frame.object ? '}' : ']')) {
                i_++;
                close();
            } else {
                return false;
            }
        }
    }

private:
    void ws() {
        while(i_ < n_ && (t_[i_] == ' ' || t_[i_] == '\t' || t_[i_] == '\n' || t_[i_] == '\r')) i_++;
    }

    bool string(Span* token) {
        token->begin = i_++;
        while(i_ < n_ && t_[i_] != '"') {
            if(t_[i_] == '\\') {
                if(++i_ >= n_) return false;
                if(t_[i_] == 'u') {
                    for(int k = 0; k < 4; k++) {
                        if(++i_ >= n_ || !isxdigit((unsigned char)t_[i_])) return false;
                    }
                } else if(!strchr("\"\\/bfnrt", t_[i_])) {
                    return false;
                }
            }
            i_++;
        }
        if(i_ >= n_) return false;
        token->end = ++i_;
        return true;
    }

    bool word(const char* literal) {
        const size_t length = strlen(literal);
        if(n_ - i_ < length || memcmp(t_ + i_, literal, length) != 0) return false;
        i_ += length;
        return true;
    }

    /* As leniently as the JSON library reads one: the renderer reads the numbers itself. */
    bool number() {
        bool digit = false;
        while(i_ < n_ && (isdigit((unsigned char)t_[i_]) || strchr("+-.eE", t_[i_]))) {
            digit = digit || isdigit((unsigned char)t_[i_]);
            i_++;
        }
        return digit;
    }

    /* A member's key and its colon; what the value is to the object. */
    bool key(Role* role) {
        Span token;
        if(i_ >= n_ || t_[i_] != '"' || !string(&token)) return false;
        ws();
        if(i_ >= n_ || t_[i_] != ':') return false;
        i_++;
        Frame& frame = stack_.back();
        *role = Role{};
        if(!frame.sid_seen && is(token, "sid")) {
            frame.sid_seen = true;
            role->sid = true;
        }
        if(stack_.size() == 1 && !slots_seen_ && is(token, "slots")) {
            slots_seen_ = true;
            role->slots = true;
        }
        return true;
    }

    /* Whether the string token says name (escapes decoded). */
    bool is(const Span& token, const char* name) const {
        const size_t length = token.end - token.begin - 2;
        if(!memchr(t_ + token.begin, '\\', token.end - token.begin)) {
            return length == strlen(name) && memcmp(t_ + token.begin + 1, name, length) == 0;
        }
        Json decoded(cJSON_ParseWithLength(t_ + token.begin, token.end - token.begin));
        return cJSON_IsString(decoded.get()) && strcmp(decoded->valuestring, name) == 0;
    }

    void ended(const Role& role, size_t begin, bool is_string, const Span& token) {
        if(role.sid && is_string) {
            stack_.back().sid_string = true;
            stack_.back().sid = token;
        }
        if(role.slots) {
            out_->has_slots = true;
            out_->slots = Span{begin, i_};
        }
    }

    void close() {
        const Frame frame = stack_.back();
        stack_.pop_back();
        if(frame.object && frame.sid_string && !stack_.empty()) {
            out_->uses.push_back(SlotUse{Span{frame.begin, i_}, frame.sid});
        }
        if(!stack_.empty()) ended(frame.role, frame.begin, false, Span{});
    }

    const char* t_;
    size_t n_;
    size_t i_ = 0;
    std::vector<Frame> stack_;
    bool slots_seen_ = false;
    Outline* out_ = nullptr;
};

/* From the parse of outside input to the slots' status. */
LottieSlotsStatus status_of(JsonParseStatus status) {
    switch(status) {
    case JsonParseStatusOk: return LottieSlotsStatusOk;
    case JsonParseStatusTooLarge: return LottieSlotsStatusNoMemory;
    case JsonParseStatusNotNow: return LottieSlotsStatusNotNow;
    case JsonParseStatusInvalid: break;
    }
    return LottieSlotsStatusInvalid;
}

/* Merges the overrides into slots; Invalid when they are no object of slot ids each with a "p"
 * value, or name no slot of the document. */
LottieSlotsStatus merge(cJSON* slots, const char* overrides) {
    cJSON* parsed = nullptr;
    const LottieSlotsStatus parse = status_of(json_parse(overrides, strlen(overrides), nullptr, &parsed));
    Json given(parsed);
    if(parse != LottieSlotsStatusOk) return parse;
    if(!cJSON_IsObject(given.get()) || !given->child) return LottieSlotsStatusInvalid;
    for(const cJSON* slot = given->child; slot; slot = slot->next) {
        if(!cJSON_IsObject(slot) || !cJSON_GetObjectItemCaseSensitive(slot, "p")) return LottieSlotsStatusInvalid;
    }
    int matched = 0;
    for(cJSON* slot = given->child; slot; slot = slot->next) {
        cJSON* target = cJSON_GetObjectItemCaseSensitive(slots, slot->string);
        if(!cJSON_IsObject(target)) continue;
        /* Moved, not copied: the overrides' tree goes once merged. */
        cJSON* value = cJSON_DetachItemFromObjectCaseSensitive(slot, "p");
        /* It takes the target's key; not every version of the library frees the one it had. */
        cJSON_free(value->string);
        value->string = nullptr;
        if(cJSON_GetObjectItemCaseSensitive(target, "p"))
            cJSON_ReplaceItemInObjectCaseSensitive(target, "p", value);
        else
            cJSON_AddItemToObject(target, "p", value);
        matched++;
    }
    return matched ? LottieSlotsStatusOk : LottieSlotsStatusInvalid;
}

/* The slot's "p" value that the use names, or NULL. */
const cJSON* value_of(const cJSON* slots, const std::string& text, const SlotUse& use) {
    const std::string sid = text.substr(use.sid.begin, use.sid.end - use.sid.begin);
    Json decoded(sid.find('\\') == std::string::npos ? nullptr : cJSON_ParseWithLength(sid.data(), sid.size()));
    const std::string name = decoded ? (cJSON_IsString(decoded.get()) ? decoded->valuestring : "") :
                                       sid.substr(1, sid.size() - 2);
    return cJSON_GetObjectItemCaseSensitive(cJSON_GetObjectItemCaseSensitive(slots, name.c_str()), "p");
}

} // namespace

LottieSlotsStatus lottie_slots_resolve(
    const std::string& document, const char* overrides, std::string* out, size_t out_max) {
    Outline outline;
    if(!Scanner(document.data(), document.size()).run(&outline)) return LottieSlotsStatusInvalid;
    if(!outline.has_slots && !overrides) {
        out->assign(document);
        return LottieSlotsStatusOk;
    }
    /* The slots come from a file anyone with storage access may have written: parsed within a
     * budget of the heap, as the overrides are. */
    cJSON* parsed = nullptr;
    if(outline.has_slots) {
        const Span& s = outline.slots;
        const LottieSlotsStatus status =
            status_of(json_parse(document.data() + s.begin, s.end - s.begin, nullptr, &parsed));
        if(status != LottieSlotsStatusOk) return status;
    }
    Json slots(parsed);
    if(overrides) {
        const LottieSlotsStatus merged = merge(slots.get(), overrides);
        if(merged != LottieSlotsStatusOk) return merged;
    }
    std::vector<SlotUse>& uses = outline.uses;
    /* Merged overrides go into the document's own slots too, as its tree would have them. */
    if(overrides && outline.has_slots) uses.push_back(SlotUse{outline.slots, Span{}});
    std::sort(uses.begin(), uses.end(), [](const SlotUse& a, const SlotUse& b) { return a.object.begin < b.object.begin; });
    out->clear();
    out->reserve(std::min(document.size(), out_max));
    size_t copied = 0;
    /* Each value printed is outside input too: within a budget, as the trees were. */
    MemmgrBudget budget;
    memmgr_budget_begin(&budget, memmgr_budget_input_limit());
    LottieSlotsStatus status = LottieSlotsStatusOk;
    for(const SlotUse& use : uses) {
        const bool the_slots = use.sid.end == 0;
        /* Inside one replaced already, or inside the slots themselves: left as it is. */
        if(use.object.begin < copied) continue;
        if(!the_slots && use.object.begin >= outline.slots.begin && use.object.end <= outline.slots.end) continue;
        const cJSON* value = the_slots ? slots.get() : value_of(slots.get(), document, use);
        if(!value) continue;
        char* printed = cJSON_PrintUnformatted(value);
        if(!printed) {
            status = budget.too_large ? LottieSlotsStatusNoMemory : LottieSlotsStatusNotNow;
            break;
        }
        const size_t printed_length = strlen(printed);
        const bool fits = out->size() + (use.object.begin - copied) + printed_length <= out_max;
        if(fits) {
            out->append(document, copied, use.object.begin - copied);
            out->append(printed, printed_length);
        }
        cJSON_free(printed);
        if(!fits) {
            status = LottieSlotsStatusNoMemory;
            break;
        }
        copied = use.object.end;
    }
    memmgr_budget_end(&budget);
    if(status != LottieSlotsStatusOk) return status;
    if(out->size() + (document.size() - copied) > out_max) return LottieSlotsStatusNoMemory;
    out->append(document, copied, std::string::npos);
    return LottieSlotsStatusOk;
}
