// The replacement textures on a real Vulkan device of the test's own (lavapipe here), with the
// validation layer watching: mip chains read back against a box filter, uploads spread over
// frames, samplers and teardown.

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "kit/gpu/texture_pack/replacement_textures.h"
#include "kit/gpu/texture_pack/vulkan_replacement_gpu.h"

namespace {

using halvard::gpu::Replacement;
using halvard::gpu::ReplacementTextures;
using halvard::gpu::TexturePack;
using halvard::gpu::VulkanReplacementGpu;
using State = Replacement::State;

// Shared with the callback, which is a plain function. SetUp resets it, and TearDown checks it
// after everything has been destroyed.
int validation_messages = 0;

// Fails the running test with the layer's own text for a warning or worse. Returning VK_FALSE lets
// the Vulkan call that caused the message carry on.
VKAPI_ATTR VkBool32 VKAPI_CALL count_message(VkDebugUtilsMessageSeverityFlagBitsEXT severity,
                                             VkDebugUtilsMessageTypeFlagsEXT, const VkDebugUtilsMessengerCallbackDataEXT* data,
                                             void*) {
    if (severity >= VK_DEBUG_UTILS_MESSAGE_SEVERITY_WARNING_BIT_EXT) {
        ++validation_messages;
        ADD_FAILURE() << "validation: " << data->pMessage;
    }
    return VK_FALSE;
}

// Makes an instance, a device with one graphics queue, a descriptor set layout and a command pool
// for each test. Handles that are still null tell TearDown what was never made, since it also runs
// after a skip or a failed assertion halfway through SetUp.
struct VulkanDevice : ::testing::Test {
    VkInstance instance = VK_NULL_HANDLE;
    VkDebugUtilsMessengerEXT messenger = VK_NULL_HANDLE;
    halvard::gpu::ReplacementDevice device;
    VkCommandPool pool = VK_NULL_HANDLE;

    void SetUp() override {
        uint32_t count = 0;
        // Called twice, as Vulkan's listing functions are: first for the count, then to fill an
        // array of that size.
        vkEnumerateInstanceLayerProperties(&count, nullptr);
        std::vector<VkLayerProperties> layers(count);
        vkEnumerateInstanceLayerProperties(&count, layers.data());
        bool validation = false;
        // The layer is optional. Without it the tests still run and compare pixels, but no
        // messages are counted.
        for (const auto& layer : layers) validation |= std::strcmp(layer.layerName, "VK_LAYER_KHRONOS_validation") == 0;
        const char* layer_name = "VK_LAYER_KHRONOS_validation";
        const char* extension = VK_EXT_DEBUG_UTILS_EXTENSION_NAME;
        VkApplicationInfo app{};
        app.sType = VK_STRUCTURE_TYPE_APPLICATION_INFO;
        app.apiVersion = VK_API_VERSION_1_1;
        VkInstanceCreateInfo info{};
        info.sType = VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO;
        info.pApplicationInfo = &app;
        // With a count of 0 the name pointers below are ignored, so they can be set in both cases.
        info.enabledLayerCount = validation ? 1 : 0;
        info.ppEnabledLayerNames = &layer_name;
        info.enabledExtensionCount = validation ? 1 : 0;
        info.ppEnabledExtensionNames = &extension;
        if (vkCreateInstance(&info, nullptr, &instance) != VK_SUCCESS) GTEST_SKIP() << "no Vulkan instance";
        if (validation) {
            VkDebugUtilsMessengerCreateInfoEXT messages{};
            messages.sType = VK_STRUCTURE_TYPE_DEBUG_UTILS_MESSENGER_CREATE_INFO_EXT;
            messages.messageSeverity = VK_DEBUG_UTILS_MESSAGE_SEVERITY_WARNING_BIT_EXT | VK_DEBUG_UTILS_MESSAGE_SEVERITY_ERROR_BIT_EXT;
            messages.messageType = VK_DEBUG_UTILS_MESSAGE_TYPE_GENERAL_BIT_EXT | VK_DEBUG_UTILS_MESSAGE_TYPE_VALIDATION_BIT_EXT;
            messages.pfnUserCallback = count_message;
            // The function belongs to an extension, so its address is asked of the instance
            // instead of being linked.
            auto create = reinterpret_cast<PFN_vkCreateDebugUtilsMessengerEXT>(
                vkGetInstanceProcAddr(instance, "vkCreateDebugUtilsMessengerEXT"));
            if (create) create(instance, &messages, nullptr, &messenger);
        }
        count = 0;
        vkEnumeratePhysicalDevices(instance, &count, nullptr);
        if (count == 0) GTEST_SKIP() << "no Vulkan device";
        std::vector<VkPhysicalDevice> devices(count);
        vkEnumeratePhysicalDevices(instance, &count, devices.data());
        // The first device listed is used, with no preference between a real GPU and a software
        // one.
        device.physical_device = devices[0];
        vkGetPhysicalDeviceQueueFamilyProperties(device.physical_device, &count, nullptr);
        std::vector<VkQueueFamilyProperties> families(count);
        vkGetPhysicalDeviceQueueFamilyProperties(device.physical_device, &count, families.data());
        // Blits, which the smaller mip levels are made with, need a queue that can do graphics.
        for (uint32_t i = 0; i < count; ++i)
            if (families[i].queueFlags & VK_QUEUE_GRAPHICS_BIT) {
                device.queue_family = i;
                break;
            }
        const float priority = 1.0f;
        VkDeviceQueueCreateInfo queue{};
        queue.sType = VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO;
        queue.queueFamilyIndex = device.queue_family;
        queue.queueCount = 1;
        queue.pQueuePriorities = &priority;
        VkDeviceCreateInfo create{};
        create.sType = VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO;
        create.queueCreateInfoCount = 1;
        create.pQueueCreateInfos = &queue;
        ASSERT_EQ(vkCreateDevice(device.physical_device, &create, nullptr, &device.device), VK_SUCCESS);
        vkGetDeviceQueue(device.device, device.queue_family, 0, &device.queue);
        // Binding 0 holds one image with its sampler for the fragment shader; the descriptor sets
        // of the replacements are made to this layout.
        VkDescriptorSetLayoutBinding binding{};
        binding.descriptorType = VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER;
        binding.descriptorCount = 1;
        binding.stageFlags = VK_SHADER_STAGE_FRAGMENT_BIT;
        VkDescriptorSetLayoutCreateInfo layout{};
        layout.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO;
        layout.bindingCount = 1;
        layout.pBindings = &binding;
        ASSERT_EQ(vkCreateDescriptorSetLayout(device.device, &layout, nullptr, &device.set_layout), VK_SUCCESS);
        VkCommandPoolCreateInfo pool_info{};
        pool_info.sType = VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO;
        pool_info.queueFamilyIndex = device.queue_family;
        ASSERT_EQ(vkCreateCommandPool(device.device, &pool_info, nullptr, &pool), VK_SUCCESS);
        // The final count then covers the test and its teardown; a message during setup has
        // already failed the test through the callback.
        validation_messages = 0;
    }

    void TearDown() override {
        // Objects go before the device they were made on, and the device before the instance. The
        // messenger stays until the device is gone, so it also hears of objects the test left
        // behind.
        if (pool) vkDestroyCommandPool(device.device, pool, nullptr);
        if (device.set_layout) vkDestroyDescriptorSetLayout(device.device, device.set_layout, nullptr);
        if (device.device) vkDestroyDevice(device.device, nullptr);
        if (messenger) {
            auto destroy = reinterpret_cast<PFN_vkDestroyDebugUtilsMessengerEXT>(
                vkGetInstanceProcAddr(instance, "vkDestroyDebugUtilsMessengerEXT"));
            if (destroy) destroy(instance, messenger, nullptr);
        }
        if (instance) vkDestroyInstance(instance, nullptr);
        EXPECT_EQ(validation_messages, 0);
    }

    // Copies one mip level (in shader-read layout) back to the host.
    std::vector<uint8_t> read_level(VkImage image, uint32_t level, uint32_t width, uint32_t height) {
        // Four bytes per pixel, so 256 × 128 needs 131072. Width and height must be those of the
        // level, not of the whole image.
        const VkDeviceSize size = VkDeviceSize{width} * height * 4;
        VkBufferCreateInfo info{};
        info.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
        info.size = size;
        info.usage = VK_BUFFER_USAGE_TRANSFER_DST_BIT;
        VkBuffer buffer = VK_NULL_HANDLE;
        EXPECT_EQ(vkCreateBuffer(device.device, &info, nullptr, &buffer), VK_SUCCESS);
        VkMemoryRequirements needs{};
        vkGetBufferMemoryRequirements(device.device, buffer, &needs);
        VkPhysicalDeviceMemoryProperties properties{};
        vkGetPhysicalDeviceMemoryProperties(device.physical_device, &properties);
        VkMemoryAllocateInfo allocate{};
        allocate.sType = VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO;
        // The buffer may need more memory than its own size, so the amount Vulkan asks for is
        // allocated.
        allocate.allocationSize = needs.size;
        // Coherent memory can be read after mapping without invalidating the range first.
        EXPECT_TRUE(halvard::gpu::choose_memory_type(properties, needs.memoryTypeBits,
                                                     VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT,
                                                     0, allocate.memoryTypeIndex));
        VkDeviceMemory memory = VK_NULL_HANDLE;
        EXPECT_EQ(vkAllocateMemory(device.device, &allocate, nullptr, &memory), VK_SUCCESS);
        vkBindBufferMemory(device.device, buffer, memory, 0);

        VkCommandBufferAllocateInfo commands{};
        commands.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO;
        commands.commandPool = pool;
        commands.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
        commands.commandBufferCount = 1;
        VkCommandBuffer cb = VK_NULL_HANDLE;
        vkAllocateCommandBuffers(device.device, &commands, &cb);
        VkCommandBufferBeginInfo begin{};
        begin.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO;
        vkBeginCommandBuffer(cb, &begin);
        // Changes the layout of this one level and leaves the others alone. The queue families are
        // ignored because the image stays on the same queue.
        auto barrier = [&](VkImageLayout from, VkImageLayout to, VkAccessFlags src, VkAccessFlags dst) {
            VkImageMemoryBarrier b{};
            b.sType = VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER;
            b.srcAccessMask = src;
            b.dstAccessMask = dst;
            b.oldLayout = from;
            b.newLayout = to;
            b.srcQueueFamilyIndex = b.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
            b.image = image;
            b.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, level, 1, 0, 1};
            vkCmdPipelineBarrier(cb, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, 0, 0,
                                 nullptr, 0, nullptr, 1, &b);
        };
        barrier(VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, VK_ACCESS_SHADER_READ_BIT,
                VK_ACCESS_TRANSFER_READ_BIT);
        // Row length and image height stay 0, which means tightly packed rows, so a pixel lies at
        // (y * width + x) * 4.
        VkBufferImageCopy copy{};
        copy.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, level, 0, 1};
        copy.imageExtent = {width, height, 1};
        vkCmdCopyImageToBuffer(cb, image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, buffer, 1, &copy);
        // Puts the level back into the layout it was found in, so the image can be sampled or read
        // again.
        barrier(VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL, VK_ACCESS_TRANSFER_READ_BIT,
                VK_ACCESS_SHADER_READ_BIT);
        vkEndCommandBuffer(cb);
        VkSubmitInfo submit{};
        submit.sType = VK_STRUCTURE_TYPE_SUBMIT_INFO;
        submit.commandBufferCount = 1;
        submit.pCommandBuffers = &cb;
        vkQueueSubmit(device.queue, 1, &submit, VK_NULL_HANDLE);
        // The copy must be finished before the memory is read, and the command buffer and buffer
        // may only be freed once the queue no longer uses them.
        vkQueueWaitIdle(device.queue);
        std::vector<uint8_t> pixels(size);
        void* mapped = nullptr;
        vkMapMemory(device.device, memory, 0, VK_WHOLE_SIZE, 0, &mapped);
        std::memcpy(pixels.data(), mapped, size);
        vkUnmapMemory(device.device, memory);
        vkFreeCommandBuffers(device.device, pool, 1, &cb);
        vkDestroyBuffer(device.device, buffer, nullptr);
        vkFreeMemory(device.device, memory, nullptr);
        return pixels;
    }
};

// Makes a record as a loader would leave it, with its bytes counted in the pack's budget and the
// state set last.
std::shared_ptr<Replacement> decoded(TexturePack& pack, uint32_t width, uint32_t height) {
    auto record = std::make_shared<Replacement>();
    record->file = std::to_string(width) + "x" + std::to_string(height) + ".png";
    record->width = width;
    record->height = height;
    record->pixels.resize(size_t{width} * height * 4);
    // i * 37 alone repeats every 256 bytes, so all rows of a 256-pixel image would be alike. The
    // shifted part adds 2 per row of 1024 bytes, which makes its 128 rows differ, so a swapped row
    // or channel shows.
    for (size_t i = 0; i < record->pixels.size(); ++i) record->pixels[i] = static_cast<uint8_t>((i * 37) ^ (i >> 9));
    pack.pending_bytes += record->pixels.size();
    record->store_state(State::decoded);
    return record;
}

// Reads every level back and compares it with the averages of 2 × 2 pixels from the level above,
// from 256 × 128 down to 1 × 1.
TEST_F(VulkanDevice, MipChainIsABoxFilterOfEachLevelBefore) {
    VulkanReplacementGpu gpu(device);
    ReplacementTextures textures;
    std::string error;
    ASSERT_TRUE(textures.initialize(gpu, error)) << error;
    TexturePack pack;
    auto record = decoded(pack, 256, 128);
    // Copied now because the upload empties the record's pixels.
    const std::vector<uint8_t> original = record->pixels;
    ASSERT_NE(textures.descriptor(*record, pack, 1), VK_NULL_HANDLE);
    ASSERT_NE(record->resident, nullptr);
    // A full chain takes about 4/3 of the picture: 131072 bytes become at least 174762. The device
    // may need more for alignment, hence no exact value.
    EXPECT_GE(record->resident->bytes, 256u * 128 * 4 * 4 / 3);
    EXPECT_EQ(textures.resident_bytes(), record->resident->bytes);
    // Waits for the GPU; the following begin_frame then notices the finished upload and clears its
    // flag.
    gpu.finish_uploads();
    textures.begin_frame(2);
    EXPECT_FALSE(record->resident->uploading);

    const VkImage image = gpu.image_of(record->resident->image);
    ASSERT_NE(image, VK_NULL_HANDLE);
    ASSERT_EQ(halvard::gpu::replacement_mip_levels(256, 128), 9u);
    std::vector<uint8_t> previous = read_level(image, 0, 256, 128);
    EXPECT_EQ(previous, original);
    uint32_t w = 256, h = 128;
    for (uint32_t level = 1; level < 9; ++level) {
        // Each side is halved but never drops below 1: level 7 is 2 × 1 and level 8 is 1 × 1.
        const uint32_t nw = std::max(1u, w / 2), nh = std::max(1u, h / 2);
        const std::vector<uint8_t> pixels = read_level(image, level, nw, nh);
        int worst = 0;
        for (uint32_t y = 0; y < nh; ++y)
            for (uint32_t x = 0; x < nw; ++x)
                for (uint32_t c = 0; c < 4; ++c) {
                    // The clamp matters once a side is down to 1. From 2 × 1 to 1 × 1, y0 and y1
                    // are both 0, so the single row counts twice and the average stays right.
                    const uint32_t x0 = std::min(2 * x, w - 1), x1 = std::min(2 * x + 1, w - 1);
                    const uint32_t y0 = std::min(2 * y, h - 1), y1 = std::min(2 * y + 1, h - 1);
                    auto at = [&](uint32_t px, uint32_t py) { return int{previous[(size_t{py} * w + px) * 4 + c]}; };
                    const double box = (at(x0, y0) + at(x1, y0) + at(x0, y1) + at(x1, y1)) / 4.0;
                    const double got = pixels[(size_t{y} * nw + x) * 4 + c];
                    // Rounds the difference to a whole number with halves going down: 1.5 counts
                    // as 1 and passes, 1.75 counts as 2 and fails. This leaves room for the
                    // device's own rounding in a blit.
                    worst = std::max(worst, static_cast<int>(std::abs(got - box) + 0.5 - 1e-9));
                }
        EXPECT_LE(worst, 1) << "level " << level << " (" << nw << "x" << nh << ")";
        // The next level is measured against what the device really produced here, so rounding
        // does not add up along the chain.
        previous = pixels;
        w = nw;
        h = nh;
    }
    // Switches the samplers while an image is resident, so the validation layer sees that change
    // as well as the teardown.
    textures.set_sharp(true);
    textures.shutdown();
}

// The frame limit of 32 MiB on a real device: 2560 * 2048 * 4 bytes are 20 MiB, so the second
// image waits for frame 2, where the four bytes of the small one still fit beside it.
TEST_F(VulkanDevice, TwoLargeImagesReadyInOneFrameUploadInTwo) {
    ReplacementTextures textures;  // on the device record, as the renderer starts it
    std::string error;
    ASSERT_TRUE(textures.initialize(device, error)) << error;
    TexturePack pack;
    auto first = decoded(pack, 2560, 2048);  // 20 MiB each
    auto second = decoded(pack, 2560, 2048);
    auto small = decoded(pack, 1, 1);
    EXPECT_NE(textures.descriptor(*first, pack, 1), VK_NULL_HANDLE);
    EXPECT_EQ(textures.descriptor(*second, pack, 1), VK_NULL_HANDLE);
    textures.begin_frame(2);
    EXPECT_NE(textures.descriptor(*second, pack, 2), VK_NULL_HANDLE);
    EXPECT_NE(textures.descriptor(*small, pack, 2), VK_NULL_HANDLE);  // one level: no blit at all
    EXPECT_EQ(pack.pending_bytes, 0u);
    // Follows the uploads of frame 2 without a wait in the test, so destroying an image the GPU
    // still uses would bring a validation message.
    textures.clear();
    EXPECT_EQ(first->load_state(), State::idle);
    EXPECT_EQ(textures.resident_count(), 0u);
    EXPECT_EQ(first->resident, nullptr);
    // Has to come before TearDown, which destroys the device these objects were made on.
    textures.shutdown();
}

}  // namespace
