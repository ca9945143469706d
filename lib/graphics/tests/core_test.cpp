// Object tree, classes, flags, states and events.
#include "test_env.h"

#include <string>
#include <vector>

namespace {

// Shared log of calls in the order they happen. SetUp empties it for each test, and tests clear it
// again where setup steps would add entries of their own.
std::vector<std::string> trace;

// The object has to be the first member, since the library hands out lv_obj_t pointers that are
// cast back to this type.
struct Derived {
    lv_obj_t obj;
    int value;
};

// Logs both the class being created and the class the object carries at this moment. During
// construction these differ: for a derived object the base constructor sees final=derived but
// now=base.
void base_ctor(const lv_obj_class_t* final_class, lv_obj_t* obj)
{
    trace.push_back(std::string("base_ctor final=") + final_class->name + " now=" + obj->class_p->name);
}

void base_dtor(const lv_obj_class_t*, lv_obj_t*)
{
    trace.push_back("base_dtor");
}

void derived_ctor(const lv_obj_class_t*, lv_obj_t* obj)
{
    reinterpret_cast<Derived*>(obj)->value = 42;
    trace.push_back("derived_ctor");
}

void derived_dtor(const lv_obj_class_t*, lv_obj_t*)
{
    trace.push_back("derived_dtor");
}

// Does not pass the event on, so the chain ends here and lv_obj_class does not handle events for
// these test objects.
void base_event(const lv_obj_class_t*, lv_event_t* e)
{
    if(lv_event_get_code(e) == LV_EVENT_VALUE_CHANGED) trace.push_back("base_event");
}

// Logs before calling the base, which is why derived_event comes ahead of base_event in the
// expected order.
void derived_event(const lv_obj_class_t* c, lv_event_t* e)
{
    if(lv_event_get_code(e) == LV_EVENT_VALUE_CHANGED) trace.push_back("derived_event");
    lv_obj_event_base(c, e);
}

// The zeros for width, height and instance size mean that this class gives none and a class
// further up decides.
const lv_obj_class_t base_class = {&lv_obj_class, base_ctor, base_dtor, base_event, nullptr, "base", 0, 0,
                                   LV_OBJ_CLASS_EDITABLE_INHERIT, LV_OBJ_CLASS_GROUP_DEF_INHERIT, 0, 0};
// Gives a width but no height, so the height has to be looked up past base_class, which gives none
// either. The instance size must cover Derived, or writing value would run past the allocation.
const lv_obj_class_t derived_class = {&base_class, derived_ctor, derived_dtor, derived_event, nullptr, "derived",
                                      LV_PCT(100), 0, LV_OBJ_CLASS_EDITABLE_INHERIT, LV_OBJ_CLASS_GROUP_DEF_INHERIT,
                                      sizeof(Derived), 0};

// Creation takes two steps: the first makes the object, the second runs its constructors from base
// to derived.
lv_obj_t* create(const lv_obj_class_t* c, lv_obj_t* parent)
{
    lv_obj_t* obj = lv_obj_class_create_obj(c, parent);
    lv_obj_class_init_obj(obj);
    return obj;
}

// One callback serves many registrations; the user data is a string tag that tells them apart in
// the log.
void record(lv_event_t* e)
{
    const char* tag = static_cast<const char*>(lv_event_get_user_data(e));
    trace.push_back(tag);
}

} // namespace

class ObjTest : public GfxTest {
protected:
    void SetUp() override
    {
        GfxTest::SetUp();
        // The log outlives a single test, so entries left by an earlier one would spoil exact
        // comparisons.
        trace.clear();
        disp_ = make_display(72, 16, LV_COLOR_FORMAT_RGB888);
        scr_ = lv_screen_active();
    }
    TestDisplay* disp_ = nullptr;
    lv_obj_t* scr_ = nullptr;
};

TEST_F(ObjTest, ConstructorsRunBaseFirstAndDestructorsDerivedFirst)
{
    lv_obj_t* obj = create(&derived_class, scr_);
    EXPECT_EQ(reinterpret_cast<Derived*>(obj)->value, 42);
    // lv_obj_check_type wants the exact class, while lv_obj_has_class also accepts any class
    // further up the chain.
    EXPECT_TRUE(lv_obj_check_type(obj, &derived_class));
    EXPECT_FALSE(lv_obj_check_type(obj, &base_class));
    EXPECT_TRUE(lv_obj_has_class(obj, &base_class));
    EXPECT_TRUE(lv_obj_has_class(obj, &lv_obj_class));
    lv_obj_delete(obj);
    std::vector<std::string> want = {"base_ctor final=derived now=base", "derived_ctor", "derived_dtor", "base_dtor"};
    EXPECT_EQ(trace, want);
}

TEST_F(ObjTest, DefaultSizeComesFromTheNearestClassThatGivesOne)
{
    lv_obj_t* obj = create(&derived_class, scr_);
    // Sizes are worked out by the layout pass, so it has to run before they are read.
    lv_obj_update_layout(obj);
    /* Width from the derived class (100 %), height from the plain object class. */
    EXPECT_EQ(lv_obj_get_width(obj), 72);
    EXPECT_EQ(lv_obj_get_height(obj), LV_DPI_DEF);
}

TEST_F(ObjTest, ClassHandlersChainToTheBaseBeforeUserCallbacks)
{
    lv_obj_t* obj = create(&derived_class, scr_);
    lv_obj_add_event_cb(obj, record, LV_EVENT_VALUE_CHANGED, (void*)"user1");
    lv_obj_add_event_cb(obj, record, LV_EVENT_ALL, (void*)"user2");
    lv_obj_add_event_cb(obj, record, (lv_event_code_t)(LV_EVENT_VALUE_CHANGED | LV_EVENT_PREPROCESS), (void*)"pre");
    lv_obj_add_event_cb(obj, record, LV_EVENT_FOCUSED, (void*)"other");
    // Creating the object has already logged its constructors.
    trace.clear();
    lv_obj_send_event(obj, LV_EVENT_VALUE_CHANGED, nullptr);
    // The preprocess callback was added third yet runs ahead of the class handlers. The other two
    // keep the order in which they were added, the LV_EVENT_ALL one included, and the one for
    // FOCUSED stays silent.
    std::vector<std::string> want = {"pre", "derived_event", "base_event", "user1", "user2"};
    EXPECT_EQ(trace, want);
}

TEST_F(ObjTest, EventsBubbleOnlyThroughFlaggedObjects)
{
    lv_obj_t* a = lv_obj_create(scr_);
    lv_obj_t* b = lv_obj_create(a);
    lv_obj_t* c = lv_obj_create(b);
    lv_obj_add_event_cb(a, record, LV_EVENT_VALUE_CHANGED, (void*)"a");
    lv_obj_add_event_cb(b, record, LV_EVENT_VALUE_CHANGED, (void*)"b");
    lv_obj_add_event_cb(c, record, LV_EVENT_VALUE_CHANGED, (void*)"c");

    lv_obj_send_event(c, LV_EVENT_VALUE_CHANGED, nullptr);
    EXPECT_EQ(trace, (std::vector<std::string>{"c"}));

    trace.clear();
    // The flag on an object lets its events go on to its parent. It says nothing about the next
    // step up, which needs the parent's own flag.
    lv_obj_add_flag(c, LV_OBJ_FLAG_EVENT_BUBBLE);
    lv_obj_send_event(c, LV_EVENT_VALUE_CHANGED, nullptr);
    /* b lacks the flag: the event stops there. */
    EXPECT_EQ(trace, (std::vector<std::string>{"c", "b"}));

    trace.clear();
    lv_obj_add_flag(b, LV_OBJ_FLAG_EVENT_BUBBLE);
    lv_obj_send_event(c, LV_EVENT_VALUE_CHANGED, nullptr);
    EXPECT_EQ(trace, (std::vector<std::string>{"c", "b", "a"}));

    /* Lifecycle events never bubble. */
    trace.clear();
    lv_obj_add_event_cb(a, record, LV_EVENT_SIZE_CHANGED, (void*)"a-size");
    // The event carries the old area as its parameter. Both c and b still have the bubble flag
    // here, so an empty log can come only from the kind of event.
    lv_area_t old = c->coords;
    lv_obj_send_event(c, LV_EVENT_SIZE_CHANGED, &old);
    EXPECT_TRUE(trace.empty());
}

TEST_F(ObjTest, BubblingTargetsAndStopBubbling)
{
    lv_obj_t* a = lv_obj_create(scr_);
    lv_obj_t* b = lv_obj_create(a);
    lv_obj_add_flag(b, LV_OBJ_FLAG_EVENT_BUBBLE);
    lv_obj_t* seen_target = nullptr;
    lv_obj_t* seen_current = nullptr;
    // The callback is a plain function pointer and its lambda cannot capture, so the two result
    // slots travel through the user data.
    struct Ctx {
        lv_obj_t** t;
        lv_obj_t** c;
    } ctx = {&seen_target, &seen_current};
    lv_obj_add_event_cb(a, [](lv_event_t* e) {
        Ctx* x = static_cast<Ctx*>(lv_event_get_user_data(e));
        *x->t = lv_event_get_target_obj(e);
        *x->c = lv_event_get_current_target_obj(e);
    }, LV_EVENT_VALUE_CHANGED, &ctx);
    lv_obj_send_event(b, LV_EVENT_VALUE_CHANGED, nullptr);
    // While an event bubbles, the target stays the object it was sent to and the current target
    // moves to the one whose callback runs.
    EXPECT_EQ(seen_target, b);
    EXPECT_EQ(seen_current, a);

    // Reset so that a null value afterwards proves the parent's callback did not run.
    seen_target = nullptr;
    lv_obj_add_event_cb(b, [](lv_event_t* e) { lv_event_stop_bubbling(e); }, LV_EVENT_VALUE_CHANGED, nullptr);
    lv_obj_send_event(b, LV_EVENT_VALUE_CHANGED, nullptr);
    EXPECT_EQ(seen_target, nullptr);
}

// Once the target is gone, neither its remaining callbacks nor its parent may see the event, and
// the sender learns from LV_RESULT_INVALID that its pointer is dead. The parent's child list is
// already up to date by then.
TEST_F(ObjTest, DeletingTheTargetInsideItsEventEndsTheEvent)
{
    lv_obj_t* a = lv_obj_create(scr_);
    lv_obj_t* b = lv_obj_create(a);
    lv_obj_add_flag(b, LV_OBJ_FLAG_EVENT_BUBBLE);
    lv_obj_add_event_cb(b, [](lv_event_t* e) { lv_obj_delete(lv_event_get_target_obj(e)); }, LV_EVENT_VALUE_CHANGED,
                        nullptr);
    lv_obj_add_event_cb(b, record, LV_EVENT_VALUE_CHANGED, (void*)"after");
    lv_obj_add_event_cb(a, record, LV_EVENT_VALUE_CHANGED, (void*)"parent");
    EXPECT_EQ(lv_obj_send_event(b, LV_EVENT_VALUE_CHANGED, nullptr), LV_RESULT_INVALID);
    EXPECT_TRUE(trace.empty());
    EXPECT_EQ(lv_obj_get_child_count(a), 0u);
}

TEST_F(ObjTest, RemovingCallbacks)
{
    lv_obj_t* o = lv_obj_create(scr_);
    lv_obj_add_event_cb(o, record, LV_EVENT_VALUE_CHANGED, (void*)"x");
    lv_obj_add_event_cb(o, record, LV_EVENT_VALUE_CHANGED, (void*)"y");
    lv_obj_add_event_cb(o, record, LV_EVENT_VALUE_CHANGED, (void*)"x");
    // Both registrations with the tag x go in one call, on either side of y, which must survive.
    EXPECT_EQ(lv_obj_remove_event_cb_with_user_data(o, record, (void*)"x"), 2u);
    lv_obj_send_event(o, LV_EVENT_VALUE_CHANGED, nullptr);
    EXPECT_EQ(trace, (std::vector<std::string>{"y"}));
    EXPECT_TRUE(lv_obj_remove_event_cb(o, record));
    // The second removal finds nothing left and says so with false.
    EXPECT_FALSE(lv_obj_remove_event_cb(o, record));
    EXPECT_EQ(lv_obj_get_event_count(o), 0u);
}

TEST_F(ObjTest, TreeQueries)
{
    lv_obj_t* p = lv_obj_create(scr_);
    lv_obj_t* c0 = lv_obj_create(p);
    lv_obj_t* c1 = lv_obj_create(p);
    lv_obj_t* c2 = lv_obj_create(p);
    EXPECT_EQ(lv_obj_get_child_count(p), 3u);
    EXPECT_EQ(lv_obj_get_child(p, 0), c0);
    // Negative indexes count from the end, so -1 is the last child. An index past the end gives
    // null.
    EXPECT_EQ(lv_obj_get_child(p, -1), c2);
    EXPECT_EQ(lv_obj_get_child(p, 3), nullptr);
    EXPECT_EQ(lv_obj_get_index(c1), 1);
    EXPECT_EQ(lv_obj_get_screen(c2), scr_);
    EXPECT_EQ(lv_obj_get_display(c2), disp_->disp);
    // The order goes from c0, c1, c2 to c2, c0, c1, and moving c2 to the foreground then puts it
    // last again.
    lv_obj_move_to_index(c2, 0);
    EXPECT_EQ(lv_obj_get_child(p, 0), c2);
    EXPECT_EQ(lv_obj_get_child(p, 1), c0);
    lv_obj_move_foreground(c2);
    EXPECT_EQ(lv_obj_get_child(p, -1), c2);

    lv_obj_t* q = lv_obj_create(scr_);
    // c0 moves out of p before p is deleted, so it must survive while c1 goes down with its
    // parent.
    lv_obj_set_parent(c0, q);
    EXPECT_EQ(lv_obj_get_parent(c0), q);
    EXPECT_EQ(lv_obj_get_child_count(p), 2u);

    EXPECT_TRUE(lv_obj_is_valid(c1));
    lv_obj_delete(p);
    // c1 points to a deleted object here, and the query must still be able to answer for it.
    EXPECT_FALSE(lv_obj_is_valid(c1));
    EXPECT_TRUE(lv_obj_is_valid(c0));
}

TEST_F(ObjTest, DeletionNotifiesChildrenAndParent)
{
    lv_obj_t* p = lv_obj_create(scr_);
    lv_obj_t* c = lv_obj_create(p);
    lv_obj_t* g = lv_obj_create(c);
    lv_obj_add_event_cb(c, record, LV_EVENT_DELETE, (void*)"c");
    lv_obj_add_event_cb(g, record, LV_EVENT_DELETE, (void*)"g");
    lv_obj_add_event_cb(p, record, LV_EVENT_CHILD_DELETED, (void*)"p-child-deleted");
    lv_obj_delete(c);
    // The deleted object hears of it before its own children do, and the parent is told last.
    std::vector<std::string> want = {"c", "g", "p-child-deleted"};
    EXPECT_EQ(trace, want);
    EXPECT_EQ(lv_obj_get_child_count(p), 0u);
}

TEST_F(ObjTest, ChildCreatedReachesTheParentAfterTheChildIsBuilt)
{
    lv_obj_t* p = lv_obj_create(scr_);
    lv_obj_t* created = nullptr;
    // The event is sent to the parent with the new child as its parameter. created stays null if
    // it does not arrive.
    lv_obj_add_event_cb(p, [](lv_event_t* e) {
        *static_cast<lv_obj_t**>(lv_event_get_user_data(e)) = static_cast<lv_obj_t*>(lv_event_get_param(e));
    }, LV_EVENT_CHILD_CREATED, &created);
    lv_obj_t* c = create(&derived_class, p);
    EXPECT_EQ(created, c);
    EXPECT_EQ(reinterpret_cast<Derived*>(created)->value, 42);
}

TEST_F(ObjTest, StatesAndFlags)
{
    lv_obj_t* o = lv_obj_create(scr_);
    // Starts with a value that no step expects, so a missing event cannot pass for a correct one.
    lv_state_t prev = 0xFFFF;
    lv_obj_add_event_cb(o, [](lv_event_t* e) {
        *static_cast<lv_state_t*>(lv_event_get_user_data(e)) = *static_cast<lv_state_t*>(lv_event_get_param(e));
    }, LV_EVENT_STATE_CHANGED, &prev);
    lv_obj_add_state(o, LV_STATE_FOCUSED | LV_STATE_EDITED);
    // The event parameter is the state before the change: DEFAULT for the first, and both bits for
    // the removal that follows.
    EXPECT_EQ(prev, LV_STATE_DEFAULT);
    EXPECT_TRUE(lv_obj_has_state(o, LV_STATE_FOCUSED));
    lv_obj_remove_state(o, LV_STATE_FOCUSED);
    EXPECT_EQ(prev, LV_STATE_FOCUSED | LV_STATE_EDITED);
    EXPECT_EQ(lv_obj_get_state(o), LV_STATE_EDITED);

    EXPECT_TRUE(lv_obj_has_flag(o, LV_OBJ_FLAG_SCROLLABLE));
    lv_obj_add_flag(o, LV_OBJ_FLAG_HIDDEN | LV_OBJ_FLAG_USER_1);
    // lv_obj_has_flag needs all the given bits and lv_obj_has_flag_any needs just one. USER_2 is
    // not set, so the pair USER_1 and USER_2 passes the second and fails the first.
    EXPECT_TRUE(lv_obj_has_flag(o, LV_OBJ_FLAG_HIDDEN | LV_OBJ_FLAG_USER_1));
    EXPECT_TRUE(lv_obj_has_flag_any(o, LV_OBJ_FLAG_USER_1 | LV_OBJ_FLAG_USER_2));
    EXPECT_FALSE(lv_obj_has_flag(o, LV_OBJ_FLAG_USER_1 | LV_OBJ_FLAG_USER_2));
    lv_obj_set_flag(o, LV_OBJ_FLAG_HIDDEN, false);
    EXPECT_FALSE(lv_obj_has_flag(o, LV_OBJ_FLAG_HIDDEN));
}

TEST_F(ObjTest, NullObjectsAreAClearError)
{
    /* The render thread runs, so the child process starts afresh instead of forking this one. */
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(lv_obj_delete(nullptr), "assertion failed");
    EXPECT_DEATH(lv_obj_add_state(nullptr, LV_STATE_FOCUSED), "assertion failed");
}

namespace {

// Counts blocks that are out and the calls made. A reallocation leaves live alone, so new blocks
// have to come through do_malloc. do_free counts down even for null, so a stray free of null would
// also upset the balance. Both allocating hooks refuse a size of zero.
struct CountingHeap {
    static inline long live = 0;
    static inline long calls = 0;
    static void* do_malloc(size_t n)
    {
        live++;
        calls++;
        EXPECT_GT(n, 0u);
        return malloc(n);
    }
    static void* do_realloc(void* p, size_t n)
    {
        calls++;
        EXPECT_GT(n, 0u);
        return realloc(p, n);
    }
    static void do_free(void* p)
    {
        live--;
        free(p);
    }
};

} // namespace

TEST(MemoryTest, EveryAllocationGoesThroughTheHooksAndIsGivenBack)
{
    lv_mem_hooks_t hooks = {CountingHeap::do_malloc, CountingHeap::do_realloc, CountingHeap::do_free, nullptr, nullptr, nullptr};
    // The hooks go in before lv_init, or blocks taken from one heap would be given back to
    // another.
    lv_mem_set_hooks(&hooks);
    CountingHeap::live = 0;
    CountingHeap::calls = 0;
    lv_init();
    lv_display_t* disp = lv_display_create(72, 16);
    // The frame buffer is 72 * 16 * 3 = 3456 bytes and static, so it does not enter the count.
    static uint8_t buf[72 * 16 * 3];
    lv_display_set_buffers(disp, buf, nullptr, sizeof(buf), LV_DISPLAY_RENDER_MODE_DIRECT);
    lv_obj_t* l = lv_label_create(lv_screen_active());
    lv_label_set_text(l, "Hello");
    // A circular label narrower than its text brings in an animation, and the half-transparent box
    // below needs a layer of its own. The refresh makes both do their work, so their memory is
    // part of the check.
    lv_label_set_long_mode(l, LV_LABEL_LONG_SCROLL_CIRCULAR);
    lv_obj_set_width(l, 10);
    lv_obj_t* box = lv_obj_create(lv_screen_active());
    lv_obj_set_style_opa_layered(box, LV_OPA_50, 0);
    lv_obj_set_style_bg_opa(box, LV_OPA_COVER, 0);
    lv_group_t* g = lv_group_create();
    lv_group_add_obj(g, box);
    lv_refr_now(nullptr);
    lv_obj_delete(l);
    /* An empty request must never reach the system heap, which takes 0 as misuse. */
    void* zero = lv_malloc(0);
    EXPECT_NE(zero, nullptr);
    lv_free(zero);
    // The label was deleted by hand; the box, group and display are left for lv_deinit to release.
    lv_deinit();
    // Without this check a zero balance could also mean that the hooks were not called at all.
    EXPECT_GT(CountingHeap::calls, 10);
    EXPECT_EQ(CountingHeap::live, 0);
    // The hooks stay in until everything is released, then the defaults return for the tests that
    // follow.
    lv_mem_set_hooks(nullptr);
}
