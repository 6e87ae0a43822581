// Version of the store's library.
namespace varnel {
const char* version() { return "varnel v0.1.0"; }
}  // namespace varnel
