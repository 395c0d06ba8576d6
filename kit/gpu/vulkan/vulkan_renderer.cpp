/*
 * Brings up the window, the Vulkan device and the renderer's long-lived objects, and takes them
 * down again. The state sits in one Impl that initialize fills step by step, later steps reading
 * what earlier ones stored: the surface for the queue choice, the depth format for the render
 * passes, the layouts for the pipelines. An optional part that fails is reported or left null and
 * the start goes on; a required one sets the error text and returns false. shutdown releases
 * children before parents and resets the Impl, and the destructor runs it before deleting.
 */
#include "kit/gpu/vulkan/vulkan_renderer.h"

#include <SDL3/SDL.h>
#include <SDL3/SDL_vulkan.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <new>

#include "kit/gpu/vulkan/device_choice.h"
#include "kit/gpu/vulkan/render_pass_layout.h"
#include "kit/gpu/vulkan/renderer_pacing.h"
#include "kit/gpu/vulkan/renderer_state.h"
#include "kit/gpu/vulkan/renderer_switches.h"
#include "kit/gpu/vulkan/spirv_programs.h"
#include "kit/host/perf.h"
#include "kit/host/shell_registry.h"
#include "kit/settings/env.h"
#include "kit/settings/game_profile.h"

namespace halvard::gpu {

std::string default_window_title() {
    const char* name = halvard::game().app_name;
    // A null name becomes an empty title, since building a std::string from a null pointer is
    // undefined.
    return name != nullptr ? name : "";
}

namespace {

bool has_extension(const std::vector<VkExtensionProperties>& list, const char* name) {
    return std::any_of(list.begin(), list.end(),
                       [&](const VkExtensionProperties& e) { return std::strcmp(e.extensionName, name) == 0; });
}

// The VkResult goes out through a reference so the caller can hand it to vk_ok with its own error
// text; the returned module stays null unless Vulkan fills it in.
VkShaderModule make_module(VkDevice device, std::span<const uint32_t> words, VkResult& result) {
    VkShaderModuleCreateInfo info{VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO};
    // Vulkan wants the code size in bytes, while the span counts 32-bit words.
    info.codeSize = words.size() * sizeof(uint32_t);
    info.pCode = words.data();
    VkShaderModule module = VK_NULL_HANDLE;
    result = vkCreateShaderModule(device, &info, nullptr, &module);
    return module;
}

// The Impl's memory is zero-filled before construction, so padding and any member the
// constructor leaves alone start as zero.
VulkanRenderer::Impl* new_impl() {
    // Storage comes from the global operator new, which lets the renderer's destructor release the
    // object with a plain delete.
    void* memory = ::operator new(sizeof(VulkanRenderer::Impl));
    std::memset(memory, 0, sizeof(VulkanRenderer::Impl));
    return new (memory) VulkanRenderer::Impl();
}

}  // namespace

// The default title holds until initialize replaces the whole config with the caller's.
VulkanRenderer::Impl::Impl() { config.window_title = default_window_title(); }
// This also runs for the temporary that shutdown assigns from, so stop_prewarm has to cope with an
// Impl in which no prewarm was started.
VulkanRenderer::Impl::~Impl() { stop_prewarm(); }

VulkanRenderer::VulkanRenderer() : impl_(new_impl()) {}

// shutdown has to come first: the Impl's own destructor stops the prewarm but destroys no device,
// instance or window.
VulkanRenderer::~VulkanRenderer() {
    shutdown();
    delete impl_;
}

bool VulkanRenderer::available() const { return impl_ != nullptr && impl_->available; }
bool VulkanRenderer::quit_requested() const { return impl_ != nullptr && impl_->quit_requested; }
uint64_t VulkanRenderer::frames_presented() const { return impl_ != nullptr ? impl_->frames_presented : 0; }
uint64_t VulkanRenderer::draws_submitted() const { return impl_ != nullptr ? impl_->draws_submitted : 0; }
VulkanRenderer::Camera VulkanRenderer::camera() const { return impl_ != nullptr ? impl_->camera : Camera{}; }
SDL_Window* VulkanRenderer::window() const { return impl_ != nullptr ? impl_->window : nullptr; }
std::string VulkanRenderer::device_name() const { return impl_ != nullptr ? impl_->device_name : std::string(); }

uint64_t VulkanRenderer::target_size() const {
    if (impl_ == nullptr) return 480 | uint64_t{272} << 32;
    // Packed as width in the low half and height in the high half, so a 960 x 544 target gives 960
    // | 544 << 32. The height is widened before the shift, which would otherwise overflow 32 bits.
    return impl_->target_extent.width | uint64_t{impl_->target_extent.height} << 32;
}

// The fill aspect needs the game profile's view_aspect; a game without one gets the original
// aspect, and other choices pass through unchanged.
settings::Aspect VulkanRenderer::usable_aspect(settings::Aspect aspect) {
    if (aspect == settings::Aspect::fill && halvard::game().view_aspect == nullptr) return settings::Aspect::original;
    return aspect;
}

// Anything but VK_SUCCESS counts as a failure, including positive codes such as VK_INCOMPLETE or
// VK_SUBOPTIMAL_KHR, so calls for which those are acceptable need their own test. The error text
// is left alone on success.
bool VulkanRenderer::Impl::vk_ok(VkResult result, const char* call, std::string& error) const {
    if (result == VK_SUCCESS) return true;
    error = std::string(call) + " failed with VkResult " + std::to_string(int(result));
    return false;
}

uint32_t VulkanRenderer::Impl::memory_type(uint32_t allowed, VkMemoryPropertyFlags required) const {
    // The gpu:: qualifier is needed because the member of the same name hides the free function
    // inside this class.
    return gpu::memory_type(memory_properties, allowed, required);
}

// The steps run in a fixed order, because each Vulkan object needs its parents and several choices
// need earlier answers. A false return leaves what was already made in the Impl, and shutdown,
// called directly or by the destructor, is what releases it. That is why the teardown tests
// handles instead of assuming a full start.
bool VulkanRenderer::initialize(const RendererConfig& config, std::string& error) {
    if (impl_ == nullptr) {
        error = "the renderer has no state";
        return false;
    }
    Impl& s = *impl_;
    const RendererSwitches& sw = renderer_switches();
    const GameProfile& profile = halvard::game();
    const settings::Settings& set = settings::current();

    // 1-2: the configuration and the display settings.
    s.config = config;
    // Scales above 8 are cut to 8. A setting of 0 stays 0 in internal_scale but starts the target
    // at twice the base size, 960 x 544; a setting of 3 gives 1440 x 816. The extent is
    // provisional and is set again once the swapchain exists.
    s.internal_scale = std::min(set.internal_scale, 8u);
    const uint32_t start_scale = s.internal_scale == 0 ? 2 : s.internal_scale;
    s.target_extent = {480 * start_scale, 272 * start_scale};
    s.present_mode_setting = set.present_mode;
    s.aspect = usable_aspect(set.aspect);
    s.sharp_screen = set.sharp_screen;
    s.sharp_textures = set.sharp_textures;
    if (profile.texture_detail_option != nullptr) {
        // Only an option value of 1 turns the detail on. Without such an option in the profile the
        // Impl's own default stands and nothing is printed.
        s.texture_detail = settings::game_option(profile.texture_detail_option) == 1;
        if (!s.texture_detail) std::cout << "[render] texture detail: off\n";
    }
    // 3: pacing and interpolation: frame rate, automatic stepping, vblanks per frame, guards.
    initialize_pacing(s);

    // 4-5: window scale; MoltenVK's submit mode must be set before the instance exists.
    uint32_t scale = set.window_scale == 0 ? 1 : std::min(set.window_scale, 4u);
    const char* async_submits = env("MOLTENVK_ASYNC_SUBMITS");
    // The last argument of 0 keeps a value already present in the environment, so an explicit
    // MoltenVK setting wins over this switch. Only the first character of the switch is looked at.
    if (async_submits != nullptr && async_submits[0] == '1') setenv("MVK_CONFIG_SYNCHRONOUS_QUEUE_SUBMITS", "0", 0);

    // 6: SDL video and the gamepads in use from the start.
    if (!SDL_InitSubSystem(SDL_INIT_VIDEO)) {
        error = std::string("SDL_Init failed: ") + SDL_GetError();
        return false;
    }
    // Video is required, but missing gamepad support costs only a message; the game can still
    // start without it.
    if (!SDL_InitSubSystem(SDL_INIT_GAMEPAD)) {
        std::cout << "[pad] no gamepad support: " << SDL_GetError() << '\n';
    } else {
        s.pad.scan_gamepads();
    }

    // 7-8: the window.
    int width = static_cast<int>(480 * scale);
    int height = static_cast<int>(272 * scale);
    if (host::window_size_switch(width, height)) {
        std::cout << "[render] window " << width << "x" << height << " (WINDOW_SIZE)\n";
    }
    // SDL_Vulkan_CreateSurface below accepts only a window made with the Vulkan flag.
    SDL_WindowFlags flags = SDL_WINDOW_VULKAN | SDL_WINDOW_RESIZABLE;
    if (set.fullscreen) flags |= SDL_WINDOW_FULLSCREEN;
    s.window = SDL_CreateWindow(config.window_title.c_str(), width, height, flags);
    if (s.window == nullptr) {
        error = std::string("SDL_CreateWindow failed: ") + SDL_GetError();
        return false;
    }

    // 9: the instance.
    {
        Uint32 sdl_count = 0;
        const char* const* sdl_extensions = SDL_Vulkan_GetInstanceExtensions(&sdl_count);
        // SDL names the instance extensions its surfaces need on this platform. They are copied
        // into a vector so one more can be appended.
        std::vector<const char*> extensions(sdl_extensions, sdl_extensions + sdl_count);
        uint32_t count = 0;
        // Vulkan lists are read in two calls: the first, with a null array, gives the count, and
        // the second fills storage of that size. The same pattern returns for devices, queue
        // families, formats and present modes.
        vkEnumerateInstanceExtensionProperties(nullptr, &count, nullptr);
        std::vector<VkExtensionProperties> available_extensions(count);
        vkEnumerateInstanceExtensionProperties(nullptr, &count, available_extensions.data());
        VkInstanceCreateInfo info{VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO};
        // The extension and the flag go together. Without them the Vulkan loader leaves
        // portability drivers such as MoltenVK out of the device list, and a machine with no other
        // driver would seem to have no device.
        if (has_extension(available_extensions, "VK_KHR_portability_enumeration")) {
            extensions.push_back("VK_KHR_portability_enumeration");
            info.flags |= VK_INSTANCE_CREATE_ENUMERATE_PORTABILITY_BIT_KHR;
        }
        VkApplicationInfo app{VK_STRUCTURE_TYPE_APPLICATION_INFO};
        app.pApplicationName = profile.app_name;
        app.apiVersion = VK_API_VERSION_1_1;
        info.pApplicationInfo = &app;
        info.enabledExtensionCount = static_cast<uint32_t>(extensions.size());
        info.ppEnabledExtensionNames = extensions.data();
        if (!s.vk_ok(vkCreateInstance(&info, nullptr, &s.instance), "vkCreateInstance", error)) return false;
    }

    // 10: the surface.
    if (!SDL_Vulkan_CreateSurface(s.window, s.instance, nullptr, &s.surface)) {
        error = std::string("SDL_Vulkan_CreateSurface failed: ") + SDL_GetError();
        return false;
    }

    // 11-12: the physical device and the queue family.
    {
        uint32_t count = 0;
        vkEnumeratePhysicalDevices(s.instance, &count, nullptr);
        std::vector<VkPhysicalDevice> devices(count);
        vkEnumeratePhysicalDevices(s.instance, &count, devices.data());
        if (devices.empty()) {
            error = "no Vulkan device found";
            return false;
        }
        // The first listed device is the fallback and the first discrete one replaces it: in a
        // list of integrated, discrete, discrete the second is taken.
        s.physical_device = devices[0];
        for (VkPhysicalDevice d : devices) {
            VkPhysicalDeviceProperties p;
            vkGetPhysicalDeviceProperties(d, &p);
            if (p.deviceType == VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU) {
                s.physical_device = d;
                break;
            }
        }
        // Both property blocks are kept in the Impl because later steps read them: the limits for
        // descriptors, alignment and timestamps, and the memory types for memory_type.
        vkGetPhysicalDeviceProperties(s.physical_device, &s.device_properties);
        vkGetPhysicalDeviceMemoryProperties(s.physical_device, &s.memory_properties);
    }
    // Declared outside the block because the timestamp step reads timestampValidBits of the chosen
    // family much later.
    std::vector<VkQueueFamilyProperties> families;
    {
        uint32_t count = 0;
        vkGetPhysicalDeviceQueueFamilyProperties(s.physical_device, &count, nullptr);
        families.resize(count);
        vkGetPhysicalDeviceQueueFamilyProperties(s.physical_device, &count, families.data());
        bool found = false;
        for (uint32_t i = 0; i < count && !found; ++i) {
            VkBool32 present = VK_FALSE;
            vkGetPhysicalDeviceSurfaceSupportKHR(s.physical_device, i, s.surface, &present);
            // One family has to do both jobs, as a single queue is created and used for drawing
            // and presenting. A device that offers them only in separate families is refused.
            if ((families[i].queueFlags & VK_QUEUE_GRAPHICS_BIT) != 0 && present == VK_TRUE) {
                s.queue_family = i;
                found = true;
            }
        }
        if (!found) {
            error = "no graphics queue with presentation support";
            return false;
        }
    }

    // 13: device extensions.
    std::vector<const char*> device_extensions{VK_KHR_SWAPCHAIN_EXTENSION_NAME};
    {
        uint32_t count = 0;
        vkEnumerateDeviceExtensionProperties(s.physical_device, nullptr, &count, nullptr);
        std::vector<VkExtensionProperties> listed(count);
        vkEnumerateDeviceExtensionProperties(s.physical_device, nullptr, &count, listed.data());
        // Vulkan requires this extension to be enabled on a device that lists it, so its presence
        // alone decides.
        if (has_extension(listed, "VK_KHR_portability_subset")) device_extensions.push_back("VK_KHR_portability_subset");
        if (sw.gpu_breadcrumbs) {
            if (has_extension(listed, VK_AMD_BUFFER_MARKER_EXTENSION_NAME)) {
                device_extensions.push_back(VK_AMD_BUFFER_MARKER_EXTENSION_NAME);
                // Set only once the extension is in the list to enable, because the marker
                // function may be fetched only from a device created with it.
                s.breadcrumbs = true;
            } else {
                std::cout << "[render] " << env_name("GPU_BREADCRUMBS")
                          << " needs VK_AMD_buffer_marker, which this device lacks\n";
            }
        }
    }

    // 14: features, each only when supported.
    VkPhysicalDeviceFeatures supported{};
    vkGetPhysicalDeviceFeatures(s.physical_device, &supported);
    // Starts with every feature off. Asking for a feature the device lacks makes vkCreateDevice
    // fail, so each one is switched on only after its bit in `supported` has been seen.
    VkPhysicalDeviceFeatures enabled{};
    if (sw.check_gpu_decode) {
        if (supported.vertexPipelineStoresAndAtomics) {
            enabled.vertexPipelineStoresAndAtomics = VK_TRUE;
            // This flag, not the switch, steers the later steps: it picks the checking decode
            // shader and has the check buffer made. Writing a storage buffer from a vertex shader
            // is what needs vertexPipelineStoresAndAtomics.
            s.check_gpu_decode = true;
        } else {
            std::cout << "[render] " << env_name("CHECK_GPU_DECODE")
                      << " needs vertexPipelineStoresAndAtomics, which this device lacks\n";
        }
    }
    // With robust access a shader reading outside a bound buffer range gets bounded behaviour
    // instead of undefined behaviour; the switch leaves it off even where the device offers it.
    if (!sw.no_robust_buffers && supported.robustBufferAccess) enabled.robustBufferAccess = VK_TRUE;
    if (!sw.no_dual_source && supported.dualSrcBlend) {
        enabled.dualSrcBlend = VK_TRUE;
        // Remembered so that the second fragment shader module is made only on a device where the
        // feature was enabled.
        s.dual_source_blending = true;
    }
    if (supported.samplerAnisotropy) {
        enabled.samplerAnisotropy = VK_TRUE;
        s.anisotropy = true;
    } else if (profile.texture_detail_option != nullptr) {
        std::cout << "[render] texture detail samples isotropically: this device has no samplerAnisotropy\n";
    }
    // The two features are taken as a pair: a device with only one of them gets neither, and
    // depth_clamp is left unset.
    if (supported.depthClamp && supported.shaderClipDistance) {
        enabled.depthClamp = VK_TRUE;
        enabled.shaderClipDistance = VK_TRUE;
        s.depth_clamp = true;
    } else {
        std::cout << "[render] the depth clamp needs depthClamp and shaderClipDistance, which this device lacks: "
                     "every transformed draw is clipped at both depth planes\n";
    }
    std::cout << "[render] robust buffer access " << (enabled.robustBufferAccess ? "on" : "off") << '\n';

    // 15: the device and its queue.
    {
        // Vulkan wants a priority for each queue even when there is only one. The value has to
        // outlive vkCreateDevice, which reads it through the pointer.
        const float priority = 1.0f;
        VkDeviceQueueCreateInfo queue_info{VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO};
        queue_info.queueFamilyIndex = s.queue_family;
        queue_info.queueCount = 1;
        queue_info.pQueuePriorities = &priority;
        VkDeviceCreateInfo info{VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO};
        info.queueCreateInfoCount = 1;
        info.pQueueCreateInfos = &queue_info;
        info.enabledExtensionCount = static_cast<uint32_t>(device_extensions.size());
        info.ppEnabledExtensionNames = device_extensions.data();
        info.pEnabledFeatures = &enabled;
        if (!s.vk_ok(vkCreateDevice(s.physical_device, &info, nullptr, &s.device), "vkCreateDevice", error)) return false;
        vkGetDeviceQueue(s.device, s.queue_family, 0, &s.queue);
    }

    // 16: breadcrumbs.
    if (s.breadcrumbs) {
        std::string ignored;
        // Breadcrumbs are a debugging aid, so a failed buffer does not stop the start:
        // write_buffer_marker simply stays null and the line below says unavailable. The function
        // belongs to an extension, so its address is asked from the device.
        if (s.create_mapped_buffer(256, VK_BUFFER_USAGE_TRANSFER_DST_BIT, s.breadcrumb_buffer, ignored)) {
            s.breadcrumb_words = static_cast<uint32_t*>(s.breadcrumb_buffer.mapped);
            // The words start at zero so that a marker written by the GPU can be told from memory
            // that was never touched.
            s.breadcrumb_words[0] = 0;
            s.breadcrumb_words[1] = 0;
            s.write_buffer_marker = reinterpret_cast<PFN_vkCmdWriteBufferMarkerAMD>(
                vkGetDeviceProcAddr(s.device, "vkCmdWriteBufferMarkerAMD"));
        }
        std::cout << "[render] GPU breadcrumbs " << (s.write_buffer_marker != nullptr ? "on" : "unavailable") << '\n';
    }

    // 17: the pipeline cache.
    s.load_pipeline_cache();

    // 18-19: surface format, present modes and the swapchain.
    {
        uint32_t count = 0;
        vkGetPhysicalDeviceSurfaceFormatsKHR(s.physical_device, s.surface, &count, nullptr);
        std::vector<VkSurfaceFormatKHR> formats(count);
        vkGetPhysicalDeviceSurfaceFormatsKHR(s.physical_device, s.surface, &count, formats.data());
        if (!formats.empty()) {
            // The first listed format is only a fallback. Preferred is the first 8-bit RGBA or
            // BGRA UNORM format in the sRGB colour space; UNORM stores the shader's values as they
            // are, while an SRGB format would convert them once more on writing.
            s.surface_format = formats[0];
            for (const VkSurfaceFormatKHR& f : formats) {
                if ((f.format == VK_FORMAT_B8G8R8A8_UNORM || f.format == VK_FORMAT_R8G8B8A8_UNORM) &&
                    f.colorSpace == VK_COLOR_SPACE_SRGB_NONLINEAR_KHR) {
                    s.surface_format = f;
                    break;
                }
            }
        }
        s.swapchain_format = s.surface_format.format;
        // `count` is used again: this call overwrites the number of formats with the number of
        // present modes before the vector is resized.
        vkGetPhysicalDeviceSurfacePresentModesKHR(s.physical_device, s.surface, &count, nullptr);
        s.present_modes.resize(count);
        vkGetPhysicalDeviceSurfacePresentModesKHR(s.physical_device, s.surface, &count, s.present_modes.data());
    }
    if (!s.create_swapchain(error)) return false;

    // 20: the render-target size.
    s.target_extent = s.wanted_target_extent();

    // 21: depth format and render passes.
    {
        // The probe asks about optimal tiling, the layout depth attachments are created with, and
        // the chooser tries formats through it. Either of the two stencil switches is enough to
        // ask for a format without stencil use.
        const DepthChoice depth = choose_depth_format(
            [&](VkFormat f) {
                VkFormatProperties p;
                vkGetPhysicalDeviceFormatProperties(s.physical_device, f, &p);
                return (p.optimalTilingFeatures & VK_FORMAT_FEATURE_DEPTH_STENCIL_ATTACHMENT_BIT) != 0;
            },
            sw.no_stencil_buffer || sw.no_stencil_alpha);
        std::cout << depth.messages;
        s.depth_format = depth.format;
        s.stencil_buffer = depth.stencil_buffer;
        // The last argument selects a variant: 0 is the plain pass, which is required, and 1 to 3
        // are the clear variants made below.
        const RenderPassLayout layout(s.depth_format, s.stencil_buffer, 0);
        if (!s.vk_ok(vkCreateRenderPass(s.device, &layout.info, nullptr, &s.render_pass), "vkCreateRenderPass", error)) {
            return false;
        }
        if (!sw.no_clear_load) {
            // Values 1, 2 and 3 are the combinations of two flag bits other than none; entry 0 is
            // not filled here because render_pass covers it. A variant that cannot be created is
            // set to null instead of ending the start, and shutdown skips null entries.
            for (uint32_t bits = 1; bits < 4; ++bits) {
                const RenderPassLayout variant(s.depth_format, s.stencil_buffer, bits);
                if (vkCreateRenderPass(s.device, &variant.info, nullptr, &s.clear_passes[bits]) != VK_SUCCESS) {
                    s.clear_passes[bits] = VK_NULL_HANDLE;
                }
            }
        }
    }

    // 22: the shader modules.
    {
        VkResult result = VK_SUCCESS;
        s.vertex_shader = make_module(s.device, spirv::vertex_program(), result);
        if (!s.vk_ok(result, "vkCreateShaderModule", error)) return false;
        // The checking program takes the place of the ordinary decode program in the same module,
        // so the choice is fixed for the life of the device.
        s.decode_vertex_shader = make_module(
            s.device, s.check_gpu_decode ? spirv::decode_check_program() : spirv::decode_program(), result);
        if (!s.vk_ok(result, "vkCreateShaderModule", error)) return false;
        // The ordinary fragment module is built from the patched words, while the unpatched ones
        // are loaded only where dual-source blending was enabled. The patched copy has to live
        // until make_module returns, as the create info points into it.
        const std::vector<uint32_t> patched = spirv::patch_second_output(spirv::fragment_program());
        s.fragment_shader = make_module(s.device, patched, result);
        if (!s.vk_ok(result, "vkCreateShaderModule", error)) return false;
        if (s.dual_source_blending) {
            s.dual_source_fragment_shader = make_module(s.device, spirv::fragment_program(), result);
            if (!s.vk_ok(result, "vkCreateShaderModule", error)) return false;
        }
    }

    // 23: set layouts, pools, the pipeline layout and the samplers.
    {
        VkDescriptorSetLayoutBinding texture_binding{0, VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, 1,
                                                     VK_SHADER_STAGE_FRAGMENT_BIT, nullptr};
        VkDescriptorSetLayoutCreateInfo info{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO};
        info.bindingCount = 1;
        info.pBindings = &texture_binding;
        if (!s.vk_ok(vkCreateDescriptorSetLayout(s.device, &info, nullptr, &s.texture_set_layout),
                     "vkCreateDescriptorSetLayout", error)) {
            return false;
        }
        const VkShaderStageFlags both = VK_SHADER_STAGE_VERTEX_BIT | VK_SHADER_STAGE_FRAGMENT_BIT;
        const VkPhysicalDeviceLimits& limits = s.device_properties.limits;
        // The vertex stage sees all five buffer bindings below, three dynamic and two plain, which
        // gives the 5 and the 3. Vulkan guarantees only four storage buffers a stage, so a
        // conforming device can still fall short here.
        if (limits.maxPerStageDescriptorStorageBuffers < 5 || limits.maxDescriptorSetStorageBuffersDynamic < 3) {
            error = "the device binds " + std::to_string(limits.maxPerStageDescriptorStorageBuffers) +
                    " storage buffers a stage and " + std::to_string(limits.maxDescriptorSetStorageBuffersDynamic) +
                    " dynamic ones a set; the draw programs need 5 and 3";
            return false;
        }
        // The three blocks are read-only storage buffers, not uniform buffers: lavapipe folds a
        // uniform buffer's values into the programs and compiles them again at every bind of a
        // new offset, keeping each compiled copy until the pipeline goes (half a megabyte and
        // several milliseconds a bind); the two kinds read alike.
        const VkDescriptorSetLayoutBinding buffer_bindings[] = {
            {0, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER_DYNAMIC, 1, both, nullptr},
            {1, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER_DYNAMIC, 1, VK_SHADER_STAGE_VERTEX_BIT, nullptr},
            {2, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER_DYNAMIC, 1, VK_SHADER_STAGE_VERTEX_BIT, nullptr},
            {3, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, 1, VK_SHADER_STAGE_VERTEX_BIT, nullptr},
            {4, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, 1, VK_SHADER_STAGE_VERTEX_BIT, nullptr},
        };
        // `info` is shared by the three set layouts, so its count and pointer are set again before
        // each creation.
        info.bindingCount = 5;
        info.pBindings = buffer_bindings;
        if (!s.vk_ok(vkCreateDescriptorSetLayout(s.device, &info, nullptr, &s.buffer_set_layout),
                     "vkCreateDescriptorSetLayout", error)) {
            return false;
        }
        const bool detail_option = profile.texture_detail_option != nullptr;
        // Room for one set of the GE's nearest filters beside each cached texture's own.
        constexpr uint32_t filter_sets = 2048;
        // The pool serves the texture sets and the single buffer set. Without the detail option it
        // holds 2113 + 2048 = 4161 image descriptors but 4162 sets: the extra set is the buffer
        // set, which takes the three dynamic and two plain storage descriptors instead. With the
        // option the numbers are 6209 and 6210.
        const VkDescriptorPoolSize texture_sizes[] = {
            {VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, (detail_option ? 4161u : 2113u) + filter_sets},
            {VK_DESCRIPTOR_TYPE_STORAGE_BUFFER_DYNAMIC, 3},
            {VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, 2},
        };
        VkDescriptorPoolCreateInfo pool{VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO};
        // Lets a single set go back to the pool with vkFreeDescriptorSets; without the flag sets
        // could be released only by resetting the whole pool. The target pool below reuses this
        // struct and gets the flag too.
        pool.flags = VK_DESCRIPTOR_POOL_CREATE_FREE_DESCRIPTOR_SET_BIT;
        pool.maxSets = (detail_option ? 4162 : 2114) + filter_sets;
        pool.poolSizeCount = 3;
        pool.pPoolSizes = texture_sizes;
        if (!s.vk_ok(vkCreateDescriptorPool(s.device, &pool, nullptr, &s.texture_pool), "vkCreateDescriptorPool",
                     error)) {
            return false;
        }
        VkDescriptorSetLayoutBinding target_binding{0, VK_DESCRIPTOR_TYPE_INPUT_ATTACHMENT, 1,
                                                    VK_SHADER_STAGE_FRAGMENT_BIT, nullptr};
        info.bindingCount = 1;
        info.pBindings = &target_binding;
        if (!s.vk_ok(vkCreateDescriptorSetLayout(s.device, &info, nullptr, &s.target_set_layout),
                     "vkCreateDescriptorSetLayout", error)) {
            return false;
        }
        // Each target set holds one input attachment, so the descriptor count and the set count
        // are both 128 and have to change together.
        const VkDescriptorPoolSize target_size{VK_DESCRIPTOR_TYPE_INPUT_ATTACHMENT, 128};
        pool.maxSets = 128;
        pool.poolSizeCount = 1;
        pool.pPoolSizes = &target_size;
        if (!s.vk_ok(vkCreateDescriptorPool(s.device, &pool, nullptr, &s.target_pool), "vkCreateDescriptorPool",
                     error)) {
            return false;
        }
        // The order here is the set number the shaders use: 0 for textures, 1 for the buffers, 2
        // for the target. Swapping entries would break each program that names a set.
        const VkDescriptorSetLayout set_layouts[] = {s.texture_set_layout, s.buffer_set_layout, s.target_set_layout};
        // The range is visible to both stages, so a vkCmdPushConstants call that updates it has to
        // name both stage flags.
        const VkPushConstantRange push{both, 0, kPushBytes};
        VkPipelineLayoutCreateInfo layout{VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO};
        layout.setLayoutCount = 3;
        layout.pSetLayouts = set_layouts;
        layout.pushConstantRangeCount = 1;
        layout.pPushConstantRanges = &push;
        if (!s.vk_ok(vkCreatePipelineLayout(s.device, &layout, nullptr, &s.pipeline_layout), "vkCreatePipelineLayout",
                     error)) {
            return false;
        }
        struct SamplerRow {
            VkFilter filter;
            VkSamplerMipmapMode mipmap;
            VkSamplerAddressMode address;
            float max_lod;
        };
        // The row index is the sampler's number, so rows must not be moved. Rows 0 to 3 pair
        // linear and nearest with repeat and clamp and stop at a level of detail of 1; rows 4 to 6
        // blend between levels and let the whole chain be used. Row 6 repeats row 4 and differs
        // only through anisotropy, so on a device without it the two sample alike.
        const SamplerRow rows[7] = {
            {VK_FILTER_LINEAR, VK_SAMPLER_MIPMAP_MODE_NEAREST, VK_SAMPLER_ADDRESS_MODE_REPEAT, 1.0f},
            {VK_FILTER_NEAREST, VK_SAMPLER_MIPMAP_MODE_NEAREST, VK_SAMPLER_ADDRESS_MODE_REPEAT, 1.0f},
            {VK_FILTER_LINEAR, VK_SAMPLER_MIPMAP_MODE_NEAREST, VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE, 1.0f},
            {VK_FILTER_NEAREST, VK_SAMPLER_MIPMAP_MODE_NEAREST, VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE, 1.0f},
            {VK_FILTER_LINEAR, VK_SAMPLER_MIPMAP_MODE_LINEAR, VK_SAMPLER_ADDRESS_MODE_REPEAT, 1000.0f},
            {VK_FILTER_NEAREST, VK_SAMPLER_MIPMAP_MODE_LINEAR, VK_SAMPLER_ADDRESS_MODE_REPEAT, 1000.0f},
            {VK_FILTER_LINEAR, VK_SAMPLER_MIPMAP_MODE_LINEAR, VK_SAMPLER_ADDRESS_MODE_REPEAT, 1000.0f},
        };
        for (uint32_t i = 0; i < 7; ++i) {
            VkSamplerCreateInfo sampler{VK_STRUCTURE_TYPE_SAMPLER_CREATE_INFO};
            sampler.magFilter = rows[i].filter;
            sampler.minFilter = rows[i].filter;
            sampler.mipmapMode = rows[i].mipmap;
            sampler.addressModeU = rows[i].address;
            sampler.addressModeV = rows[i].address;
            sampler.addressModeW = rows[i].address;
            sampler.maxLod = rows[i].max_lod;
            if (i == 6 && s.anisotropy) {
                VkPhysicalDeviceProperties limits;
                vkGetPhysicalDeviceProperties(s.physical_device, &limits);
                sampler.anisotropyEnable = VK_TRUE;
                // Takes the device's limit up to 16: a device that allows 8 gets 8. Asking for
                // more than the limit is invalid.
                sampler.maxAnisotropy = std::min(limits.limits.maxSamplerAnisotropy, 16.0f);
            }
            if (!s.vk_ok(vkCreateSampler(s.device, &sampler, nullptr, &s.samplers[i]), "vkCreateSampler", error)) {
                return false;
            }
        }
    }

    // 24: the command pool.
    {
        VkCommandPoolCreateInfo info{VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO};
        // Allows each command buffer to be reset and recorded again on its own, without resetting
        // the whole pool.
        info.flags = VK_COMMAND_POOL_CREATE_RESET_COMMAND_BUFFER_BIT;
        info.queueFamilyIndex = s.queue_family;
        if (!s.vk_ok(vkCreateCommandPool(s.device, &info, nullptr, &s.command_pool), "vkCreateCommandPool", error)) {
            return false;
        }
    }

    // 25: frames in flight.
    s.frames_in_flight = sw.frames_in_flight;
    std::cout << "[render] " << s.frames_in_flight << (s.frames_in_flight == 1 ? " frame" : " frames")
              << " in flight\n";

    // 26: command buffers, fences and semaphores; each creation is checked.
    {
        VkCommandBufferAllocateInfo alloc{VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO};
        alloc.commandPool = s.command_pool;
        alloc.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
        alloc.commandBufferCount = 1;
        VkFenceCreateInfo fence{VK_STRUCTURE_TYPE_FENCE_CREATE_INFO};
        // The fences start signalled so that waiting on a slot that has never been submitted
        // returns at once; an unsignalled fence would leave the first wait hanging.
        fence.flags = VK_FENCE_CREATE_SIGNALED_BIT;
        // Each slot of the array gets its objects, whatever number of frames in flight is set.
        for (Impl::FrameSlot& slot : s.frames) {
            if (!s.vk_ok(vkAllocateCommandBuffers(s.device, &alloc, &slot.commands), "vkAllocateCommandBuffers",
                         error) ||
                !s.vk_ok(vkAllocateCommandBuffers(s.device, &alloc, &slot.upload_commands), "vkAllocateCommandBuffers",
                         error) ||
                !s.vk_ok(vkCreateFence(s.device, &fence, nullptr, &slot.fence), "vkCreateFence", error)) {
                return false;
            }
        }
        // The current command buffers and fence start out as those of slot 0. They are plain
        // copies of the handles, and the slot is still where shutdown finds the fence.
        s.commands = s.frames[0].commands;
        s.upload_commands = s.frames[0].upload_commands;
        s.current_fence = s.frames[0].fence;
        // Two command buffers are written into present_commands by one call, so the array must
        // have room for both.
        alloc.commandBufferCount = 2;
        if (!s.vk_ok(vkAllocateCommandBuffers(s.device, &alloc, s.present_commands.data()), "vkAllocateCommandBuffers",
                     error)) {
            return false;
        }
        for (VkFence& f : s.present_fences) {
            if (!s.vk_ok(vkCreateFence(s.device, &fence, nullptr, &f), "vkCreateFence", error)) return false;
        }
        VkSemaphoreCreateInfo semaphore{VK_STRUCTURE_TYPE_SEMAPHORE_CREATE_INFO};
        // Only the acquire semaphores are made here. The render_finished ones, which shutdown also
        // destroys, are not created in this function.
        for (VkSemaphore& sem : s.acquire_semaphores) {
            if (!s.vk_ok(vkCreateSemaphore(s.device, &semaphore, nullptr, &sem), "vkCreateSemaphore", error)) {
                return false;
            }
        }
    }

    // 27: GPU timestamps.
    {
        // An empty reason means timestamps work; each obstacle fills it in, and the end of this
        // block tells the two cases apart by it.
        std::string reason;
        const uint32_t bits = families[s.queue_family].timestampValidBits;
        const float period = s.device_properties.limits.timestampPeriod;
        if (sw.no_gpu_timestamps) {
            reason = "turned off (" + env_name("NO_GPU_TIMESTAMPS") + ")";
        } else if (bits == 0) {
            // Written as a negated comparison so that a NaN period is refused along with zero and
            // negative ones.
            reason = "the graphics queue has no timestamps";
        } else if (!(period > 0)) {
            reason = "the device reports no timestamp period";
        } else {
            VkQueryPoolCreateInfo info{VK_STRUCTURE_TYPE_QUERY_POOL_CREATE_INFO};
            info.queryType = VK_QUERY_TYPE_TIMESTAMP;
            info.queryCount = 64;
            if (vkCreateQueryPool(s.device, &info, nullptr, &s.timestamp_pool) != VK_SUCCESS) {
                s.timestamp_pool = VK_NULL_HANDLE;
                reason = "vkCreateQueryPool failed";
            } else {
                // The presenting pool is optional: if it fails its handle is null, the reason
                // stays empty and the frame timestamps are still used.
                info.queryCount = 4;
                if (vkCreateQueryPool(s.device, &info, nullptr, &s.present_timestamp_pool) != VK_SUCCESS) {
                    s.present_timestamp_pool = VK_NULL_HANDLE;
                }
            }
        }
        if (!reason.empty()) {
            perf::set_gpu_time_unavailable();
            std::cout << "[perf] no GPU time: " << reason << '\n';
        } else {
            // The period is in nanoseconds per tick, so at 10 ns a difference of 1000 ticks is 10
            // microseconds. The mask comes from the number of bits the queue family really writes,
            // since the bits above those carry no time.
            s.timestamp_period = period;
            s.timestamp_mask = timestamp_mask(bits);
            std::cout << "[perf] GPU timestamps: " << bits << " bits, " << period << " ns per tick\n";
        }
    }

    // 28: the vertex and index buffers, bound and mapped (both checked).
    if (!s.create_mapped_buffer(kVertexBufferBytes,
                                VK_BUFFER_USAGE_UNIFORM_BUFFER_BIT | VK_BUFFER_USAGE_STORAGE_BUFFER_BIT |
                                    VK_BUFFER_USAGE_INDEX_BUFFER_BIT | VK_BUFFER_USAGE_VERTEX_BUFFER_BIT,
                                s.vertex_buffer, error) ||
        !s.create_mapped_buffer(kIndexBufferBytes, VK_BUFFER_USAGE_INDEX_BUFFER_BIT, s.index_buffer, error)) {
        return false;
    }

    // 29-30: uniform alignment, the buffer set and the check buffer.
    s.uniform_alignment = std::max<uint32_t>(
        {static_cast<uint32_t>(s.device_properties.limits.minUniformBufferOffsetAlignment),
         static_cast<uint32_t>(s.device_properties.limits.minStorageBufferOffsetAlignment), 16});
    {
        VkDescriptorSetAllocateInfo alloc{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO};
        alloc.descriptorPool = s.texture_pool;
        alloc.descriptorSetCount = 1;
        alloc.pSetLayouts = &s.buffer_set_layout;
        if (!s.vk_ok(vkAllocateDescriptorSets(s.device, &alloc, &s.buffer_set), "vkAllocateDescriptorSets", error)) {
            return false;
        }
        // Records whether a storage binding over the whole vertex buffer stays within the range
        // the device allows.
        s.storage_covers_vertices = s.device_properties.limits.maxStorageBufferRange >= kVertexBufferBytes;
        if (s.check_gpu_decode) {
            std::string ignored;
            if (!s.create_mapped_buffer(kCheckBufferBytes, VK_BUFFER_USAGE_STORAGE_BUFFER_BIT, s.check_buffer,
                                        ignored)) {
                // A failed creation may have left part of the buffer made. Releasing it here lets
                // the handle test before the descriptor update decide whether binding 4 is
                // written.
                s.destroy_mapped_buffer(s.check_buffer);
            }
        }
        // All five entries start at offset 0. For the three dynamic bindings the real position is
        // added when the set is bound, so their range is the size of one block and not of the
        // buffer.
        const VkDescriptorBufferInfo infos[] = {
            {s.vertex_buffer.buffer, 0, kEnvironmentBytes},
            {s.vertex_buffer.buffer, 0, kObjectBytes},
            {s.vertex_buffer.buffer, 0, kRawBytes},
            {s.vertex_buffer.buffer, 0, VK_WHOLE_SIZE},
            {s.check_buffer.buffer, 0, VK_WHOLE_SIZE},
        };
        VkWriteDescriptorSet writes[5];
        for (uint32_t i = 0; i < 5; ++i) {
            writes[i] = {VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET};
            writes[i].dstSet = s.buffer_set;
            writes[i].dstBinding = i;
            writes[i].descriptorCount = 1;
            // The type has to match the set layout made earlier, where bindings 0 to 2 are dynamic
            // and 3 and 4 are not.
            writes[i].descriptorType =
                i < 3 ? VK_DESCRIPTOR_TYPE_STORAGE_BUFFER_DYNAMIC : VK_DESCRIPTOR_TYPE_STORAGE_BUFFER;
            writes[i].pBufferInfo = &infos[i];
        }
        // Binding 4 is written only when the check buffer exists, because a null buffer is not a
        // valid descriptor here. Its entry in `writes` is filled in either case and then left out
        // by the count.
        vkUpdateDescriptorSets(s.device, s.check_buffer.buffer != VK_NULL_HANDLE ? 5 : 4, writes, 0, nullptr);
    }

    // 31: the white texture.
    {
        // All bits are set, so the single texel samples as 1 in each channel whatever the byte
        // order.
        const uint32_t white = 0xFFFFFFFF;
        s.white_texture = s.create_texture(1, 1, &white, 1);
    }

    // 32-33: replacement textures and the texture dumper.
    s.start_texture_packs();
    s.texture_dumper = make_texture_dumper_from_environment();

    // 34: the performance overlay.
    {
        // The overlay is optional and its failure has its own string, so `error` stays untouched
        // on a start that succeeds.
        std::string overlay_error;
        if (!s.create_overlay(overlay_error)) {
            std::cout << "[perf] overlay unavailable: " << overlay_error << '\n';
        }
        s.perf_overlay_shown = s.overlay_ready && perf::options().overlay;
    }

    // 35: the device name and the pipeline prewarm.
    s.device_name = s.device_properties.deviceName;
    // Placed after the render passes, shader modules and pipeline layout, since a pipeline cannot
    // be built without them.
    s.prewarm_pipelines();

    // 36: the summary.
    {
        const uint32_t api = s.device_properties.apiVersion;
        // Looks up the flags of the memory type the vertex buffer really landed in, so the summary
        // shows whether it is device local and whether the host caches it.
        const VkMemoryPropertyFlags vertex_flags =
            s.memory_properties.memoryTypes[s.vertex_buffer.memory_type].propertyFlags;
        char line[512];
        std::snprintf(line, sizeof line,
                      "[render] Vulkan %u.%u.%u, driver 0x%x, vendor 0x%x, device 0x%x; vertex buffer %u MiB in memory "
                      "type %u (%s%s); depth format %d, stencil buffer %s, dual-source blending %s\n",
                      VK_API_VERSION_MAJOR(api), VK_API_VERSION_MINOR(api), VK_API_VERSION_PATCH(api),
                      s.device_properties.driverVersion, s.device_properties.vendorID, s.device_properties.deviceID,
                      108u, s.vertex_buffer.memory_type,
                      (vertex_flags & VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT) != 0 ? "device local, " : "",
                      (vertex_flags & VK_MEMORY_PROPERTY_HOST_CACHED_BIT) != 0 ? "cached" : "uncached",
                      int(s.depth_format), s.stencil_buffer ? "on" : "off", s.dual_source_blending ? "on" : "off");
        std::cout << line << "Renderer: Vulkan on " << s.device_name << ", target " << s.target_extent.width << "x"
                  << s.target_extent.height << '\n';
    }

    // 37.
    s.available = true;
    return true;
}

// Works after a full start, a failed one or an earlier shutdown, because handles start out null
// and the Impl is reset at the end. The order follows ownership: device objects, the device, the
// surface, the instance and then the window.
void VulkanRenderer::shutdown() {
    if (impl_ == nullptr) return;
    Impl& s = *impl_;
    // Outside the device test because the gamepads are scanned long before a device exists.
    s.pad.release();
    if (s.device != VK_NULL_HANDLE) {
        // Nothing the GPU may still be using can be destroyed, so all submitted work has to finish
        // before the first release.
        vkDeviceWaitIdle(s.device);
        s.shutdown_ui();
        s.texture_pack.reset();
        s.replacements->shutdown();
        // The image views go here, well before the swapchain whose images they refer to.
        s.destroy_swapchain_views();
        if (s.ui_render_pass != VK_NULL_HANDLE) vkDestroyRenderPass(s.device, s.ui_render_pass, nullptr);
        s.destroy_target(s.held_target);
        // Targets can be held in several places besides the main map: the held one, those retired
        // in each frame slot and the recycled one. Each is released separately.
        for (auto& slot : s.frames) s.destroy_retired_targets(slot);
        if (s.recycled_target) s.destroy_target(*s.recycled_target);
        s.recycled_target.reset();
        s.destroy_upload();
        s.destroy_textures();
        s.destroy_writeback();
        s.destroy_depth_readback();
        destroy_interpolation_targets(s);
        s.destroy_texture(s.white_texture);
        for (MappedBuffer& staging : s.overlay_staging) s.destroy_mapped_buffer(staging);
        if (s.overlay_image != VK_NULL_HANDLE) vkDestroyImage(s.device, s.overlay_image, nullptr);
        if (s.overlay_memory != VK_NULL_HANDLE) vkFreeMemory(s.device, s.overlay_memory, nullptr);
        s.destroy_mapped_buffer(s.breadcrumb_buffer);
        // The prewarm has to stop before the pipeline cache, shader modules, layout and render
        // passes go, as building pipelines uses them. Stopping it first also settles the map that
        // is walked below.
        s.stop_prewarm();
        s.report_prewarm();
        if (s.prewarm_used != 0) {
            std::cout << "[render] " << s.prewarm_used << " pipelines came from the background prewarm\n";
        }
        s.report_pipelines(true);
        // Pipelines do not depend on the cache after they are created, so it may go before them.
        if (s.pipeline_cache != VK_NULL_HANDLE) vkDestroyPipelineCache(s.device, s.pipeline_cache, nullptr);
        for (auto& [key, pipeline] : s.pipelines) vkDestroyPipeline(s.device, pipeline, nullptr);
        // Pipelines the prewarm built sit in a map of their own. A pipeline taken over for drawing
        // must no longer be in this one, or it would be destroyed twice.
        for (auto& [key, pipeline] : s.prewarm->pipelines) vkDestroyPipeline(s.device, pipeline, nullptr);
        s.destroy_mapped_buffer(s.vertex_buffer);
        s.destroy_mapped_buffer(s.index_buffer);
        s.destroy_mapped_buffer(s.check_buffer);
        for (VkSampler sampler : s.samplers) {
            if (sampler != VK_NULL_HANDLE) vkDestroySampler(s.device, sampler, nullptr);
        }
        for (VkSampler sampler : s.filter_samplers) {
            if (sampler != VK_NULL_HANDLE) vkDestroySampler(s.device, sampler, nullptr);
        }
        for (auto& [address, target] : s.targets) s.destroy_target(target);
        s.targets.clear();
        // Destroying a pool frees the sets allocated from it, which is why buffer_set is not
        // released on its own.
        if (s.texture_pool != VK_NULL_HANDLE) vkDestroyDescriptorPool(s.device, s.texture_pool, nullptr);
        if (s.target_pool != VK_NULL_HANDLE) vkDestroyDescriptorPool(s.device, s.target_pool, nullptr);
        for (VkDescriptorSetLayout layout : {s.texture_set_layout, s.buffer_set_layout, s.target_set_layout}) {
            if (layout != VK_NULL_HANDLE) vkDestroyDescriptorSetLayout(s.device, layout, nullptr);
        }
        if (s.pipeline_layout != VK_NULL_HANDLE) vkDestroyPipelineLayout(s.device, s.pipeline_layout, nullptr);
        for (VkShaderModule module :
             {s.vertex_shader, s.decode_vertex_shader, s.fragment_shader, s.dual_source_fragment_shader}) {
            if (module != VK_NULL_HANDLE) vkDestroyShaderModule(s.device, module, nullptr);
        }
        for (VkFence fence : s.present_fences) {
            if (fence != VK_NULL_HANDLE) vkDestroyFence(s.device, fence, nullptr);
        }
        if (s.timestamp_pool != VK_NULL_HANDLE) vkDestroyQueryPool(s.device, s.timestamp_pool, nullptr);
        if (s.present_timestamp_pool != VK_NULL_HANDLE) vkDestroyQueryPool(s.device, s.present_timestamp_pool, nullptr);
        if (s.render_pass != VK_NULL_HANDLE) vkDestroyRenderPass(s.device, s.render_pass, nullptr);
        for (VkRenderPass pass : s.clear_passes) {
            if (pass != VK_NULL_HANDLE) vkDestroyRenderPass(s.device, pass, nullptr);
        }
        for (VkSemaphore sem : s.acquire_semaphores) {
            if (sem != VK_NULL_HANDLE) vkDestroySemaphore(s.device, sem, nullptr);
        }
        // No null test is needed here, since the Vulkan destroy functions ignore a null handle.
        for (VkSemaphore sem : s.render_finished) vkDestroySemaphore(s.device, sem, nullptr);
        for (Impl::FrameSlot& slot : s.frames) {
            // Only the fence needs releasing for each slot: its command buffers, like the
            // presenting ones, are freed together with the command pool below.
            if (slot.fence != VK_NULL_HANDLE) vkDestroyFence(s.device, slot.fence, nullptr);
        }
        if (s.capture_buffer != VK_NULL_HANDLE) vkDestroyBuffer(s.device, s.capture_buffer, nullptr);
        if (s.capture_memory != VK_NULL_HANDLE) vkFreeMemory(s.device, s.capture_memory, nullptr);
        if (s.command_pool != VK_NULL_HANDLE) vkDestroyCommandPool(s.device, s.command_pool, nullptr);
        // The swapchain belongs to the device but was made for the surface, so it goes before
        // both.
        if (s.swapchain != VK_NULL_HANDLE) vkDestroySwapchainKHR(s.device, s.swapchain, nullptr);
        vkDestroyDevice(s.device, nullptr);
    }
    // These three lie outside the device block so that a start that failed before vkCreateDevice
    // is cleaned up as well. The surface needs the instance to be destroyed and refers to the
    // window, so it goes first.
    if (s.surface != VK_NULL_HANDLE) vkDestroySurfaceKHR(s.instance, s.surface, nullptr);
    if (s.instance != VK_NULL_HANDLE) vkDestroyInstance(s.instance, nullptr);
    if (s.window != nullptr) SDL_DestroyWindow(s.window);
    s.window = nullptr;
    std::cout.flush();
    // Back to the constructed state, so initialize may run again.
    s = Impl();
}

}  // namespace halvard::gpu
