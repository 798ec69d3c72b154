#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace lumedrix {

// How the window is drawn. Where the only OpenGL is a software rasteriser (Mesa's llvmpipe in a virtual
// machine, a remote session, a machine without a driver), drawing through it costs more than drawing
// without it: every frame of any page recomposites the whole window on the CPU, behind GL's emulation,
// and a key the student types waits behind that. The engine already refuses such a GL for WebGL, and the
// proctoring needs none (its detectors and face kit run on WASM), so there the window is drawn by Qt's
// software renderer, which redraws only what changed, and the engine composites in software.
enum class SceneGraph { gpu, software };

struct SceneGraphChoice {
    SceneGraph graph;
    std::string reason; // for the program's log, one line
};

// True for the renderer strings of the software rasterisers that OpenGL drivers report.
bool is_software_gl_renderer(std::string_view renderer);

// `gl_renderer` is GL_RENDERER of a context made for the probe, or nothing where no context could be made.
SceneGraphChoice choose_scene_graph(std::optional<std::string> const& gl_renderer);

// Probes OpenGL and sets Qt's scene graph by choose_scene_graph(); after the application exists, before the
// first window and the web engine. A scene graph the environment names (QT_QUICK_BACKEND, QSG_RHI_BACKEND)
// is left to Qt. Returns the choice made, or nothing where the environment chose.
std::optional<SceneGraphChoice> apply_scene_graph_policy();

} // namespace lumedrix
