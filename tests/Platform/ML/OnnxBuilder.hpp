/*
 * Assembles an onnx::ModelProto in memory through chained calls, for tests that need a real
 * serialised model. The constructor fixes IR version 8, a single default-domain opset import and
 * the graph name. input and output add typed value infos, floats and ints add constant
 * initializers, and node appends an operator and returns it so the static attribute helpers can
 * decorate it. Nodes are listed in the order node is called. bytes() serialises the finished
 * model, and write() stores it, creating missing parent directories first.
 */
#pragma once
// Builds small real ONNX models for the runtime's tests (serialised protobuf, as an exporter writes them).

#include <onnx/onnx_pb.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace mltest {

class OnnxBuilder {
 public:
  // Only the default domain "" is imported, at the given opset; nodes of any other domain would
  // need another opset_import added through proto().
  explicit OnnxBuilder(int opset = 17) {
    model_.set_ir_version(8);
    model_.set_producer_name("tests");
    auto* op = model_.add_opset_import();
    op->set_domain("");
    op->set_version(opset);
    model_.mutable_graph()->set_name("test");
  }

  // dims: -1 = symbolic ("d<i>").
  OnnxBuilder& input(const std::string& name, int elemType, const std::vector<std::int64_t>& dims) {
    // elemType is an onnx::TensorProto data type number and is passed through unchecked.
    describe(model_.mutable_graph()->add_input(), name, elemType, dims);
    return *this;
  }
  OnnxBuilder& output(const std::string& name, int elemType, const std::vector<std::int64_t>& dims) {
    describe(model_.mutable_graph()->add_output(), name, elemType, dims);
    return *this;
  }
  OnnxBuilder& floats(const std::string& name, const std::vector<std::int64_t>& dims,
                      const std::vector<float>& values) {
    auto* t = model_.mutable_graph()->add_initializer();
    t->set_name(name);
    t->set_data_type(onnx::TensorProto::FLOAT);
    for (auto d : dims) t->add_dims(d);
    // The floats are copied byte for byte from the vector into raw_data; their count is not
    // compared with the product of dims.
    t->set_raw_data(std::string(reinterpret_cast<const char*>(values.data()), values.size() * sizeof(float)));
    return *this;
  }
  OnnxBuilder& ints(const std::string& name, const std::vector<std::int64_t>& dims,
                    const std::vector<std::int64_t>& values) {
    auto* t = model_.mutable_graph()->add_initializer();
    t->set_name(name);
    t->set_data_type(onnx::TensorProto::INT64);
    for (auto d : dims) t->add_dims(d);
    // Integers go into the typed int64_data field rather than raw_data.
    for (auto v : values) t->add_int64_data(v);
    return *this;
  }
  onnx::NodeProto& node(const std::string& op, const std::vector<std::string>& inputs,
                        const std::vector<std::string>& outputs, const std::string& name = "") {
    auto* n = model_.mutable_graph()->add_node();
    n->set_op_type(op);
    // node_size() already counts the node just added, so an unnamed first node "Pad" is named
    // "Pad_1".
    n->set_name(name.empty() ? op + "_" + std::to_string(model_.graph().node_size()) : name);
    for (auto& i : inputs) n->add_input(i);
    for (auto& o : outputs) n->add_output(o);
    // The returned node is meant to be passed to intAttribute, intsAttribute or floatAttribute.
    return *n;
  }
  static void intAttribute(onnx::NodeProto& n, const std::string& name, std::int64_t v) {
    auto* a = n.add_attribute();
    a->set_name(name);
    a->set_type(onnx::AttributeProto::INT);
    a->set_i(v);
  }
  static void intsAttribute(onnx::NodeProto& n, const std::string& name, const std::vector<std::int64_t>& v) {
    auto* a = n.add_attribute();
    a->set_name(name);
    a->set_type(onnx::AttributeProto::INTS);
    for (auto x : v) a->add_ints(x);
  }
  static void floatAttribute(onnx::NodeProto& n, const std::string& name, float v) {
    auto* a = n.add_attribute();
    a->set_name(name);
    a->set_type(onnx::AttributeProto::FLOAT);
    a->set_f(v);
  }

  // Gives mutable access to the model for anything the builder has no call for.
  onnx::ModelProto& proto() { return model_; }
  std::string bytes() const { return model_.SerializeAsString(); }
  void write(const std::filesystem::path& file) const {
    std::filesystem::create_directories(file.parent_path());
    // The temporary stream is flushed and closed at the end of this statement, so the file is
    // complete when write returns.
    std::ofstream(file, std::ios::binary) << bytes();
  }

 private:
  static void describe(onnx::ValueInfoProto* v, const std::string& name, int elemType,
                       const std::vector<std::int64_t>& dims) {
    v->set_name(name);
    auto* tt = v->mutable_type()->mutable_tensor_type();
    tt->set_elem_type(elemType);
    auto* shape = tt->mutable_shape();
    for (std::size_t i = 0; i < dims.size(); ++i) {
      auto* d = shape->add_dim();
      // Symbolic names come from the position only, so a -1 at the same index in two values yields
      // the same parameter; for example, dims {2, -1} give "d1" to the second dimension.
      if (dims[i] < 0)
        d->set_dim_param("d" + std::to_string(i));
      else
        d->set_dim_value(dims[i]);
    }
  }
  // Holds the whole model; every builder call appends to it.
  onnx::ModelProto model_;
};

// Writes arbitrary text in binary mode, creating parent directories just as write() does.
inline void writeText(const std::filesystem::path& file, const std::string& text) {
  std::filesystem::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << text;
}

}  // namespace mltest
