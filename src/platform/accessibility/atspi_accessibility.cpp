// GLib's headers come first: Qt's keyword macros would clash with them.
#include <atspi/atspi.h>

#include <QAbstractEventDispatcher>
#include <QThread>
#include <map>

#include "platform/accessibility/accessibility.h"

namespace kv::accessibility {

namespace {

// A call to an application waits at most this long, also while it starts (libatspi would
// otherwise allow a new application 15 s, all of it on the main thread).
constexpr int kMethodTimeoutMs = 800;
// Without a focus event, the focused object is searched for again after this many calls.
constexpr int kSearchEveryCalls = 10;
// Objects visited by the search in a toolkit without the collection interface.
constexpr int kSearchBudget = 400;
// Applications remembered (focused object, process id) before the memory is cleared.
constexpr std::size_t kMaxTracked = 64;

// Takes over a reference the caller already owns and drops it with the last copy. A borrowed
// pointer must not be passed, since it would be released once too often. Null gives an empty
// pointer, so results can be tested directly.
template <class T>
std::shared_ptr<T> adopt(T* object) {
    if (!object) return nullptr;
    return std::shared_ptr<T>(object, [](T* p) { g_object_unref(p); });
}

// GLib expects an empty error slot for each call. out() clears the previous error first, so one
// Error can serve several calls in a row, and failed() speaks only of the latest.
struct Error {
    GError* error = nullptr;
    ~Error() { g_clear_error(&error); }
    GError** out() {
        g_clear_error(&error);
        return &error;
    }
    bool failed() const { return error != nullptr; }
};

AtspiAccessible* accessibleOf(const Element& e) {
    return static_cast<AtspiAccessible*>(e.handle());
}

// An object's identity is the bus name of its application followed by its path there, for example
// ":1.42" and "/a/7" giving ":1.42/a/7". Separate proxies for one object thus compare equal as
// Elements.
std::optional<std::string> keyOf(AtspiAccessible* a) {
    if (!a || !a->parent.app || !a->parent.app->bus_name || !a->parent.path) return std::nullopt;
    return std::string(a->parent.app->bus_name) + a->parent.path;
}

std::optional<Element> elementOf(AtspiAccessible* a) {
    auto key = keyOf(a);
    if (!key) return std::nullopt;
    // The Element gets a reference of its own; the caller keeps, and must still release, the one
    // it had.
    g_object_ref(a);
    return Element(*key, std::shared_ptr<void>(a, [](void* p) { g_object_unref(p); }));
}

// A state set that cannot be obtained counts as the state being absent.
bool hasState(AtspiAccessible* a, AtspiStateType state) {
    auto set = adopt(atspi_accessible_get_state_set(a));
    return set && atspi_state_set_contains(set.get(), state);
}

// Answers focus questions from two sources: focus events, which fill focused_ through onFocus, and
// a search through the application's objects when no usable entry is there. The bus is first
// contacted by isAvailable, which focusedElement calls before anything else.
class AtspiAccessibility final : public Accessibility {
public:
    AtspiAccessibility() = default;
    ~AtspiAccessibility() override {
        // The listener holds a plain pointer to this object, so it has to be deregistered before
        // the members go; a later event would otherwise reach a destroyed object.
        if (listener_) {
            atspi_event_listener_deregister(listener_.get(), "object:state-changed:focused",
                                            nullptr);
        }
    }

    bool isAvailable() override {
        if (state_ == State::unknown) start();
        return state_ == State::running;
    }

    std::optional<Element> focusedElement(std::int32_t pid) override {
        if (!isAvailable() || pid <= 0) return std::nullopt;
        // Pending focus events must be applied before the map is read, or the answer would be out
        // of date.
        pumpIfNeeded();
        if (auto it = focused_.find(pid); it != focused_.end()) {
            AtspiAccessible* a = accessibleOf(it->second);
            // A remembered object is asked again each time, because it may have lost the focus or
            // ceased to exist without an event. If so, the entry goes and the search below may
            // take its place.
            if (hasState(a, ATSPI_STATE_FOCUSED) && !hasState(a, ATSPI_STATE_DEFUNCT))
                return it->second;
            focused_.erase(it);
        }
        // Focus given before we listened, or by a toolkit that does not announce it, is found
        // by a search now and then.
        if (pid == searchedPid_ && ++callsSinceSearch_ < kSearchEveryCalls) return std::nullopt;
        // A process other than the last one searched is searched at once. For the same process the
        // counter turns away calls 1 to 9 and the tenth searches again; calls answered from
        // focused_ do not count.
        searchedPid_ = pid;
        callsSinceSearch_ = 0;
        auto found = search(pid);
        if (found) focused_[pid] = *found;
        return found;
    }

    Role role(const Element& e) override {
        Error error;
        switch (atspi_accessible_get_role(accessibleOf(e), error.out())) {
            case ATSPI_ROLE_ENTRY:
                return Role::entry;
            case ATSPI_ROLE_TEXT:
                return Role::text;
            case ATSPI_ROLE_PASSWORD_TEXT:
                return Role::passwordText;
            case ATSPI_ROLE_COMBO_BOX:
                return Role::comboBox;
            default:
                return Role::other;
        }
    }

    bool isEditable(const Element& e) override {
        return hasState(accessibleOf(e), ATSPI_STATE_EDITABLE);
    }

    bool hasText(const Element& e) override { return textOf(e) != nullptr; }

    std::optional<std::int64_t> characterCount(const Element& e) override {
        auto t = textOf(e);
        if (!t) return std::nullopt;
        Error error;
        const gint n = atspi_text_get_character_count(t.get(), error.out());
        if (error.failed() || n < 0) return std::nullopt;
        return n;
    }

    std::optional<std::string> text(const Element& e, std::int64_t start,
                                    std::int64_t end) override {
        auto t = textOf(e);
        // With start at least 0 and end between start and G_MAXINT, both casts below keep their
        // value. An empty range is allowed; a negative end is refused.
        if (!t || start < 0 || end < start || end > G_MAXINT) return std::nullopt;
        Error error;
        gchar* s = atspi_text_get_text(t.get(), static_cast<gint>(start), static_cast<gint>(end),
                                       error.out());
        if (error.failed() || !s) {
            g_free(s);
            return std::nullopt;
        }
        std::string out(s);
        g_free(s);
        return out;
    }

    std::optional<std::int64_t> caretOffset(const Element& e) override {
        auto t = textOf(e);
        if (!t) return std::nullopt;
        Error error;
        const gint offset = atspi_text_get_caret_offset(t.get(), error.out());
        if (error.failed() || offset < 0) return std::nullopt;
        return offset;
    }

    std::optional<TextRange> selection(const Element& e) override {
        auto t = textOf(e);
        if (!t) return std::nullopt;
        Error error;
        if (atspi_text_get_n_selections(t.get(), error.out()) <= 0 || error.failed())
            return std::nullopt;
        AtspiRange* r = atspi_text_get_selection(t.get(), 0, error.out());
        std::optional<TextRange> out;
        // A range from 5 to 5 is only a caret position and counts as no selection; 5 to 9 selects
        // four characters.
        if (r && !error.failed() && r->end_offset > r->start_offset && r->start_offset >= 0)
            out = TextRange{r->start_offset, r->end_offset};
        g_free(r);
        return out;
    }

    std::optional<std::string> placeholder(const Element& e) override {
        Error error;
        GHashTable* attributes = atspi_accessible_get_attributes(accessibleOf(e), error.out());
        if (!attributes) return std::nullopt;
        std::optional<std::string> out;
        // An empty hint is treated like a missing one. The string is copied because the table that
        // owns it is released below.
        if (auto* v = static_cast<const char*>(g_hash_table_lookup(attributes, "placeholder-text"));
            v && *v)
            out = std::string(v);
        g_hash_table_unref(attributes);
        return out;
    }

private:
    enum class State { unknown, running, unavailable };

    void start() {
        // libatspi aborts the process on any later call once it failed to reach its bus, and
        // it starts once per process: its first answer stands for every instance.
        static const bool reachable = atspi_init() <= 1;
        // atspi_init returns 0 on success and 1 when it was already initialised, and both count as
        // reachable. The unavailable state is final, since isAvailable calls start only while the
        // state is unknown.
        if (!reachable) {
            state_ = State::unavailable;
            return;
        }
        atspi_set_timeout(kMethodTimeoutMs, 0);
        auto* dispatcher = QAbstractEventDispatcher::instance(QThread::currentThread());
        // Events arrive by themselves only when Qt's loop runs on GLib. The inherits test also
        // accepts dispatchers derived from that class; with another dispatcher, or none,
        // pumpIfNeeded has to fetch them.
        pump_ = !dispatcher || !dispatcher->inherits("QEventDispatcherGlib");
        listener_ = adopt(atspi_event_listener_new(&AtspiAccessibility::onFocus, this, nullptr));
        Error error;
        // Failing to listen does not make the whole service unavailable: without a listener the
        // focus is still found by searching, and the destructor has nothing to deregister.
        if (!listener_ || !atspi_event_listener_register(
                              listener_.get(), "object:state-changed:focused", error.out()))
            listener_.reset();
        state_ = State::running;
    }

    // The callback owns the event and must free it. That comes last, because focusChanged still
    // reads the source, and elementOf takes its own reference to whatever is kept. detail1 is
    // nonzero when the focus was gained and 0 when it was lost.
    static void onFocus(AtspiEvent* event, void* data) {
        auto* self = static_cast<AtspiAccessibility*>(data);
        self->focusChanged(event->source, event->detail1 != 0);
        g_boxed_free(ATSPI_TYPE_EVENT, event);
    }

    void focusChanged(AtspiAccessible* source, bool focused) {
        auto element = elementOf(source);
        if (!element) return;
        const std::int32_t pid = pidOf(source);
        if (pid <= 0) return;
        auto it = focused_.find(pid);
        if (focused) {
            // Processes that are gone leave entries behind; past a bound they are dropped.
            if (focused_.size() >= kMaxTracked && it == focused_.end()) focused_.clear();
            focused_[pid] = *element;
        } else if (it != focused_.end() && it->second == *element) {
            // A loss counts only for the object remembered now. If B gains the focus before the
            // loss of A is reported, the late event does not match and B stays.
            focused_.erase(it);
        }
    }

    // Without GLib under Qt's loop nobody else takes the accessibility events.
    void pumpIfNeeded() {
        if (!pump_) return;
        // FALSE keeps the iteration from waiting, so the loop ends once nothing is ready. The
        // limit of 1000 stops a steady flow of events from holding the main thread.
        for (int i = 0; i < 1000 && g_main_context_iteration(nullptr, FALSE); ++i) {
        }
    }

    // Returns 0 when the process is unknown. Only successful answers are stored per bus name, so a
    // failed query is tried again next time while a known application costs no further call.
    std::int32_t pidOf(AtspiAccessible* a) {
        if (!a || !a->parent.app || !a->parent.app->bus_name) return 0;
        const std::string bus = a->parent.app->bus_name;
        if (auto it = pids_.find(bus); it != pids_.end()) return it->second;
        if (pids_.size() >= kMaxTracked) pids_.clear();
        Error error;
        const guint pid = atspi_accessible_get_process_id(a, error.out());
        if (error.failed() || pid == 0 || pid > G_MAXINT32) return 0;
        pids_[bus] = static_cast<std::int32_t>(pid);
        return static_cast<std::int32_t>(pid);
    }

    std::shared_ptr<AtspiText> textOf(const Element& e) {
        return adopt(atspi_accessible_get_text_iface(accessibleOf(e)));
    }

    std::shared_ptr<AtspiAccessible> applicationOf(std::int32_t pid) {
        auto desktop = adopt(atspi_get_desktop(0));
        if (!desktop) return nullptr;
        Error error;
        const gint n = atspi_accessible_get_child_count(desktop.get(), error.out());
        // A count of zero or below, as after a failed call, skips the loop and gives no
        // application. Children that cannot be fetched are passed over.
        for (gint i = 0; i < n; ++i) {
            auto app = adopt(atspi_accessible_get_child_at_index(desktop.get(), i, error.out()));
            if (app && pidOf(app.get()) == pid) return app;
        }
        return nullptr;
    }

    std::optional<Element> search(std::int32_t pid) {
        auto app = applicationOf(pid);
        if (!app) return std::nullopt;
        // Only the active window can hold the focus.
        std::shared_ptr<AtspiAccessible> root = app;
        Error error;
        // If no child reports itself active, root stays the application and the search covers all
        // its windows.
        const gint n = atspi_accessible_get_child_count(app.get(), error.out());
        for (gint i = 0; i < n; ++i) {
            auto window = adopt(atspi_accessible_get_child_at_index(app.get(), i, error.out()));
            if (window && hasState(window.get(), ATSPI_STATE_ACTIVE)) {
                root = window;
                break;
            }
        }
        // With this interface the application does the searching in one request instead of several
        // per object. Its answer is final even when empty; the tree walk serves only applications
        // without the interface.
        if (auto collection = adopt(atspi_accessible_get_collection_iface(root.get())))
            return searchCollection(collection.get());
        int budget = kSearchBudget;
        return searchTree(root.get(), budget);
    }

    std::optional<Element> searchCollection(AtspiCollection* collection) {
        auto states = adopt(atspi_state_set_new(nullptr));
        atspi_state_set_add(states.get(), ATSPI_STATE_FOCUSED);
        auto rule = adopt(atspi_match_rule_new(
            states.get(), ATSPI_Collection_MATCH_ALL, nullptr, ATSPI_Collection_MATCH_NONE, nullptr,
            ATSPI_Collection_MATCH_NONE, nullptr, ATSPI_Collection_MATCH_NONE, FALSE));
        Error error;
        // One match is requested, since only the first is used.
        GArray* matches = atspi_collection_get_matches(
            collection, rule.get(), ATSPI_Collection_SORT_ORDER_CANONICAL, 1, TRUE, error.out());
        if (!matches) return std::nullopt;
        std::optional<Element> out;
        if (matches->len > 0) out = elementOf(g_array_index(matches, AtspiAccessible*, 0));
        // The array does not release its objects, so each one is unreferenced by hand. The Element
        // made above keeps its own reference and is not affected.
        for (guint i = 0; i < matches->len; ++i)
            g_object_unref(g_array_index(matches, AtspiAccessible*, i));
        g_array_free(matches, TRUE);
        return out;
    }

    // Walks depth first and stops at the first focused object. The budget is passed by reference,
    // so the 400 visits are shared by the whole walk rather than granted to each branch.
    std::optional<Element> searchTree(AtspiAccessible* node, int& budget) {
        if (--budget < 0) return std::nullopt;
        auto states = adopt(atspi_accessible_get_state_set(node));
        if (!states) return std::nullopt;
        if (atspi_state_set_contains(states.get(), ATSPI_STATE_FOCUSED)) return elementOf(node);
        // A hidden object's children are not visited, which saves calls. The application object is
        // exempt because it can be the root of the walk and need not report itself as showing.
        if (!atspi_state_set_contains(states.get(), ATSPI_STATE_SHOWING) &&
            atspi_accessible_get_role(node, nullptr) != ATSPI_ROLE_APPLICATION)
            return std::nullopt;
        Error error;
        const gint n = atspi_accessible_get_child_count(node, error.out());
        // A node that uses up the last visit is still examined itself, but its children are not
        // fetched, as they would be turned away on entry.
        for (gint i = 0; i < n && budget > 0; ++i) {
            auto child = adopt(atspi_accessible_get_child_at_index(node, i, error.out()));
            if (!child) continue;
            if (auto found = searchTree(child.get(), budget)) return found;
        }
        return std::nullopt;
    }

    State state_ = State::unknown;
    bool pump_ = false;
    std::shared_ptr<AtspiEventListener> listener_;
    std::map<std::int32_t, Element> focused_;   // the last focus announced, per process
    std::map<std::string, std::int32_t> pids_;  // per bus name
    // Starts at 0, which focusedElement never accepts as a process id, so the first request
    // without a remembered focus searches at once.
    std::int32_t searchedPid_ = 0;
    int callsSinceSearch_ = 0;
};

}  // namespace

// Creating the object does not touch the bus; that waits for the first isAvailable or
// focusedElement call.
std::unique_ptr<Accessibility> makeAtspiAccessibility() {
    return std::make_unique<AtspiAccessibility>();
}

}  // namespace kv::accessibility
