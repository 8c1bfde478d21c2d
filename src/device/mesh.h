// Triangle meshes as the device writes and reads them: OBJ text with "v x y z"
// and "f a b c" lines (1-based indices); and the pieces the scanner's text
// files share (printf's fixed-point text).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace zembra::device {

struct Mesh {
  std::vector<std::array<float, 3>> vertices;
  std::vector<std::array<std::uint32_t, 3>> faces;  // 0-based
};

class MeshError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Reads "v" and "f" lines; faces may use "a/b/c" forms, negative (relative)
// indices and more than three corners (fanned into triangles). Other lines
// (normals, texture coordinates, groups, comments) are skipped. Throws
// MeshError naming the path and line for a malformed line or an index out of
// range, a line longer than 1 MiB, and for a file without any face; and
// MeshError "cannot open mesh file <path>: <the errno's text>" (or "cannot
// read") when the file cannot be opened or read.
Mesh read_obj(const std::string& path);

// Writes the mesh with a comment header, "v" lines with six decimals and
// "f" lines to `path`, which it replaces once complete
// (file_io::AtomicFile). Throws MeshError "cannot write mesh file <path>:
// <the errno's text>" when the file cannot be written; what stood at `path`
// stays, and no partial file.
void write_obj(const Mesh& mesh, const std::string& path);

// Writes `value` as printf's "%.6f" writes it (exactly rounded, ties to
// even, the sign of negative zero kept) to `out`, which has room for
// kFixed6Size bytes; returns the length. No terminating NUL.
inline constexpr std::size_t kFixed6Size = 64;
std::size_t format_fixed6(float value, char* out);

// Simplifies to about `ratio` of the triangles, keeping the topology, and
// drops vertices no face uses.
Mesh simplify(const Mesh& mesh, double ratio);

}  // namespace zembra::device
