// The GE backend registry: registration order and replacement, making by exact name, the
// selected name, the unknown-name message, and what the interface itself answers.

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "kit/gpu/backend_registry.h"
#include "kit/gpu/null_backend.h"

namespace {

using halvard::gpu::GeBackend;

// Overrides only what the interface leaves to every backend.
class PlainBackend : public GeBackend {
public:
    // The tag tells which factory made the object, so a test can see which registration answered.
    explicit PlainBackend(int tag = 0) : tag(tag) {}
    bool initialize(const halvard::gpu::BackendConfig&, std::string&) override { return true; }
    void shutdown() override {}
    void begin_frame() override {}
    void begin_display_list() override {}
    void submit(const halvard::gpu::DrawCall&, const corvane::GuestMemory&) override {}
    void block_transfer(const halvard::gpu::BlockTransfer&, corvane::GuestMemory&) override {}
    void write_back_frame(corvane::GuestMemory&) override {}
    void read_back_framebuffer(uint32_t, corvane::GuestMemory&) override {}
    bool write_back_depth(uint32_t, uint32_t, uint32_t, corvane::GuestMemory&, const char*) override { return false; }
    void upload_frame(uint32_t, const uint8_t*, uint32_t, uint32_t, uint32_t) override {}
    halvard::gpu::PresentImage present_image(uint32_t) override { return {}; }
    bool capture_frame(const std::string&) override { return false; }
    uint64_t draws_submitted() const override { return 0; }
    uint64_t frames_presented() const override { return 0; }
    uint64_t target_size() const override { return 0; }
    int tag;
};

// The tag is captured by value, so the factory can be kept and called long after this function
// returns, and each call makes a separate object.
halvard::gpu::BackendFactory plain(int tag) {
    return [tag] { return std::make_unique<PlainBackend>(tag); };
}

int tag_of(const std::unique_ptr<GeBackend>& backend) {
    // The cast gives null both for a null pointer and for a backend of another class, so -1 covers
    // either. The tests must not use -1 as a tag.
    auto* plain_backend = dynamic_cast<PlainBackend*>(backend.get());
    return plain_backend ? plain_backend->tag : -1;
}

// Sets (or with null unsets) one variable for the guard's lifetime.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const char* value) : name_(name) {
        // The old value is copied into a string before the change, because the pointer from getenv
        // may not survive setenv. The optional tells a variable that was unset from one that was
        // set but empty, so the destructor can restore either state.
        if (const char* old = std::getenv(name))
            old_ = old;
        value ? ::setenv(name, value, 1) : ::unsetenv(name);
    }
    ~ScopedEnv() { old_ ? ::setenv(name_.c_str(), old_->c_str(), 1) : ::unsetenv(name_.c_str()); }

private:
    std::string name_;
    std::optional<std::string> old_;
};

// The registry is shared by the whole process. Clearing it before each test drops what was
// registered earlier, and clearing it after keeps the test's own backends from reaching later
// ones.
class BackendRegistryTest : public ::testing::Test {
protected:
    void SetUp() override { halvard::Registry<GeBackend>::clear_for_tests(); }
    void TearDown() override { halvard::Registry<GeBackend>::clear_for_tests(); }
};

TEST_F(BackendRegistryTest, KeepsRegistrationOrderAndReplacesInPlace) {
    halvard::gpu::register_null_backend();
    halvard::gpu::register_backend("record", plain(1), "records");
    // Constructing this object is what registers the backend. It takes the description before the
    // factory, the reverse of register_backend().
    const halvard::gpu::BackendRegistration vulkan("vulkan", "draws with the window", plain(2));
    EXPECT_EQ(halvard::gpu::backend_names(), (std::vector<std::string>{"null", "record", "vulkan"}));
    EXPECT_EQ(halvard::gpu::backend_description("null"), "draws nothing, presents black, counts draws");
    EXPECT_EQ(halvard::gpu::backend_description("vulkan"), "draws with the window");

    halvard::gpu::register_backend("record", plain(3), "records again");
    // The second "record" keeps its middle place instead of moving to the end. The checks after
    // this show that both its description and its factory were replaced, as tag 3 comes back and
    // not 1.
    EXPECT_EQ(halvard::gpu::backend_names(), (std::vector<std::string>{"null", "record", "vulkan"}));
    EXPECT_EQ(halvard::gpu::backend_description("record"), "records again");
    EXPECT_EQ(tag_of(halvard::gpu::make_backend("record")), 3);
    EXPECT_EQ(tag_of(halvard::gpu::make_backend("vulkan")), 2);
}

TEST_F(BackendRegistryTest, MakesOnlyByExactName) {
    halvard::gpu::register_null_backend();
    // A name registered with an empty factory is still known, but make_backend() must answer null
    // for it and not call the empty factory.
    halvard::gpu::register_backend("empty", {}, "no factory");
    auto null_backend = halvard::gpu::make_backend("null");
    ASSERT_NE(null_backend, nullptr);
    // The high 32 bits hold 0x110 = 272 and the low 32 bits 0x1E0 = 480.
    EXPECT_EQ(null_backend->target_size(), 0x00000110000001E0u);
    // Each call makes a new backend.
    EXPECT_NE(halvard::gpu::make_backend("null"), null_backend);

    // Names are case-sensitive. An unknown name gives a null backend and an empty description, not
    // an exception.
    EXPECT_EQ(halvard::gpu::make_backend("Null"), nullptr);
    EXPECT_EQ(halvard::gpu::make_backend("metal"), nullptr);
    EXPECT_EQ(halvard::gpu::make_backend("empty"), nullptr);
    EXPECT_EQ(halvard::gpu::backend_description("Null"), "");
}

TEST_F(BackendRegistryTest, SelectedNameAndTheUnknownNameMessage) {
    // Unset and empty both select vulkan, while any other value comes back as written. Nothing is
    // registered while this loop runs, so the selection does not depend on what the registry
    // holds; an unknown name is dealt with separately, by the message below.
    const struct {
        const char* value;
        const char* selected;
    } cases[] = {{nullptr, "vulkan"}, {"", "vulkan"}, {"null", "null"}, {"Nonesuch", "Nonesuch"}};
    for (const auto& c : cases) {
        // The guard ends with each pass, so every case starts from the environment the test began
        // with.
        ScopedEnv env("SKELDA_GE_BACKEND", c.value);
        EXPECT_EQ(halvard::gpu::selected_backend(), c.selected) << (c.value ? c.value : "(unset)");
    }

    halvard::gpu::register_null_backend();
    halvard::gpu::register_backend("record", plain(1), "records");
    // The message lists the registered names in registration order, and names vulkan as the
    // fallback even though it is not registered here.
    EXPECT_EQ(halvard::gpu::unknown_backend_message("Nonesuch"),
              "[render] SKELDA_GE_BACKEND=Nonesuch: there is no such GE backend (there are: null record); "
              "drawing with vulkan");
}

TEST_F(BackendRegistryTest, TheInterfaceDefaults) {
    // PlainBackend overrides none of the functions called here, so the answers come from GeBackend
    // itself. A changed default there would reach every backend that does not override it.
    PlainBackend backend;
    EXPECT_FALSE(backend.needs_renderer());
    EXPECT_FALSE(backend.gpu_decode());
    EXPECT_FALSE(backend.check_gpu_decode());
    EXPECT_FALSE(backend.supports_internal_scale());
    backend.set_internal_scale(3);  // ignored
    EXPECT_FALSE(backend.supports_internal_scale());
}

}  // namespace
