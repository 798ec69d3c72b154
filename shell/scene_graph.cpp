#include "shell/scene_graph.h"

#include <QOffscreenSurface>
#include <QOpenGLContext>
#include <QOpenGLFunctions>
#include <QQuickWindow>
#include <QSGRendererInterface>

#include <algorithm>
#include <array>
#include <cctype>

namespace lumedrix {

namespace {

std::string lowered(std::string_view text)
{
    std::string out(text);
    std::ranges::transform(out, out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

#if !defined(Q_OS_MACOS)
std::optional<std::string> probe_gl_renderer()
{
    QOffscreenSurface surface;
    surface.create();
    QOpenGLContext context;
    if (!surface.isValid() || !context.create() || !context.makeCurrent(&surface))
        return std::nullopt;
    auto const* renderer = context.functions()->glGetString(GL_RENDERER);
    std::optional<std::string> name;
    if (renderer)
        name = reinterpret_cast<char const*>(renderer);
    context.doneCurrent();
    return name;
}
#endif

} // namespace

bool is_software_gl_renderer(std::string_view renderer)
{
    // Hardware drivers name their LLVM too ("AMD Radeon RX 580 (polaris10, LLVM 15.0.6, ...)"): match the
    // rasterisers' own names, not their compiler's.
    static constexpr std::array<std::string_view, 7> names {
        "llvmpipe", "softpipe", "swiftshader", "software rasterizer", "microsoft basic render driver",
        "gdi generic", "apple software renderer",
    };
    auto const text = lowered(renderer);
    return std::ranges::any_of(names, [&](std::string_view name) { return text.find(name) != std::string::npos; });
}

SceneGraphChoice choose_scene_graph(std::optional<std::string> const& gl_renderer)
{
    if (!gl_renderer)
        return { SceneGraph::software, "no OpenGL context: the window is drawn in software" };
    if (is_software_gl_renderer(*gl_renderer))
        return { SceneGraph::software, "OpenGL is a software rasteriser (" + *gl_renderer + "): the window is drawn in software" };
    return { SceneGraph::gpu, "OpenGL renderer " + *gl_renderer };
}

std::optional<SceneGraphChoice> apply_scene_graph_policy()
{
    if (qEnvironmentVariableIsSet("QT_QUICK_BACKEND") || qEnvironmentVariableIsSet("QSG_RHI_BACKEND"))
        return std::nullopt;
#if defined(Q_OS_MACOS)
    // Qt draws with Metal there, not OpenGL: nothing to probe.
    return SceneGraphChoice { SceneGraph::gpu, "Metal" };
#else
    auto choice = choose_scene_graph(probe_gl_renderer());
    if (choice.graph == SceneGraph::software)
        QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
    return choice;
#endif
}

} // namespace lumedrix
