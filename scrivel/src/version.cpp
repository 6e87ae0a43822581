// Version string of the engine, shown in the start-up log.
namespace scrivel {
const char* version() { return "scrivel v0.1.0, index_format v1"; }
}  // namespace scrivel
