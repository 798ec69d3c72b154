#include "shell/scene_graph.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace lumedrix {
namespace {

TEST(SceneGraph, SoftwareWhereOpenGLIsARasteriserOrMissingAndTheGpuElsewhere)
{
    struct Case {
        std::optional<std::string> renderer;
        SceneGraph expected;
    };
    Case const cases[] {
        { "llvmpipe (LLVM 15.0.6, 256 bits)", SceneGraph::software },
        { "softpipe", SceneGraph::software },
        { "ANGLE (Google, Vulkan 1.3.0 (SwiftShader Device (Subzero) (0x0000C0DE)), SwiftShader driver)", SceneGraph::software },
        { "Microsoft Basic Render Driver", SceneGraph::software },
        { "GDI Generic", SceneGraph::software },
        { "Apple Software Renderer", SceneGraph::software },
        { std::nullopt, SceneGraph::software },
        // Hardware drivers that name their shader compiler, LLVM, must keep the GPU.
        { "AMD Radeon RX 580 Series (polaris10, LLVM 15.0.6, DRM 3.49, 6.1.0-13-amd64)", SceneGraph::gpu },
        { "Mesa Intel(R) UHD Graphics 620 (KBL GT2)", SceneGraph::gpu },
        { "NVIDIA GeForce GTX 1650/PCIe/SSE2", SceneGraph::gpu },
        { "virgl (Intel(R) Iris(R) Xe Graphics (ADL GT2))", SceneGraph::gpu },
    };
    for (auto const& c : cases) {
        auto const choice = choose_scene_graph(c.renderer);
        EXPECT_EQ(choice.graph, c.expected) << c.renderer.value_or("(no context)");
        if (c.renderer) {
            EXPECT_NE(choice.reason.find(*c.renderer), std::string::npos) << "the log line names the renderer";
        }
    }
}

} // namespace
} // namespace lumedrix
