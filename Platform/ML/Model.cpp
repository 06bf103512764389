/*
 * Loads a bundle folder holding a JSON description (coremldata.bin) and an ONNX graph (model.onnx)
 * into an executor, runs predictions on it, and compiles source models into such bundles. load
 * completes the declared description from the graph and builds one Binding per graph input and
 * output, in graph order, each pointing at its description. prediction checks every input against
 * its binding, hands it to the executor as a tensor, and converts each output back to its
 * described type. compile writes a hidden scratch bundle, validates it by loading it, then renames
 * it into place.
 */
#include "Platform/ML/Model.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <system_error>

#include "Platform/Foundation/FileSystem.hpp"
#include "Platform/Foundation/Json.hpp"
#include "Platform/Foundation/Logging.hpp"
#include "Platform/ML/Onnx/Executor.hpp"
#include "Platform/ML/Onnx/Graph.hpp"
#include "Platform/ML/Onnx/Kernels/Dispatch.hpp"
#include "Platform/ML/ThreadPool.hpp"

namespace ml {

namespace fs = std::filesystem;
using onnx::ElementType;
using onnx::Tensor;

namespace {

// Created on first use and shared by every call.
const foundation::Logger& logger() {
  static const foundation::Logger log("ml", "Model");
  return log;
}

std::string quote(const std::string& s) {
  return "\"" + s + "\"";
}

// The caller-visible type of a graph element type.
std::optional<DataType> dataTypeForGraph(ElementType t) {
  // Every integer graph type, bool included, reaches callers as Int32, and an undefined type as
  // Float32. Types not listed give nullopt, which load reports as an unsupported element type.
  switch (t) {
    case ElementType::float16:
      return DataType::Float16;
    case ElementType::float32:
      return DataType::Float32;
    case ElementType::float64:
      return DataType::Float64;
    case ElementType::int32:
    case ElementType::int64:
    case ElementType::bool_:
    case ElementType::int8:
    case ElementType::uint8:
    case ElementType::int16:
    case ElementType::uint16:
      return DataType::Int32;
    case ElementType::undefined:
      return DataType::Float32;
    default:
      return std::nullopt;
  }
}

ElementType elementTypeFor(DataType t) {
  switch (t) {
    case DataType::Float16:
      return ElementType::float16;
    case DataType::Float32:
      return ElementType::float32;
    case DataType::Float64:
      return ElementType::float64;
    case DataType::Int32:
      return ElementType::int32;
  }
  // Reached only by a raw value outside the four DataType enumerators.
  return ElementType::float32;
}

// A tensor (dense) as a multi-array of the same element type, sharing the tensor's memory.
MultiArray arrayOver(const Tensor& t, DataType type) {
  // The copied tensor lives in the release callback, so the memory rawData points at stays held
  // until the array releases it and the callback drops the copy.
  auto keep = std::make_shared<Tensor>(t);
  return MultiArray::wrap(t.rawData(), t.shape(), type, {}, [keep](void*) mutable { keep.reset(); });
}

}  // namespace

// One per graph input or output, in graph order. It holds the type callers must pass or receive,
// the type the executor uses, and the shape the graph declares.
struct Model::Binding {
  std::string name;
  DataType dataType = DataType::Float32;  // what callers see
  ElementType graphType = ElementType::float32;
  std::vector<std::int64_t> graphShape;  // -1 = dynamic; empty with rankKnown=false: unknown
  bool rankKnown = false;
  // Points into the model's description_ lists and is set once those lists are final, so the lists
  // must not be resized afterwards.
  const FeatureDescription* description = nullptr;
};

Model::Model() = default;
Model::~Model() = default;

namespace {

// Whether a file holds one whole protobuf message at its top level: every field's key and length read,
// every field ending inside the file, the file ending with a field; `required` are the field numbers that
// must be there.
bool wholeMessage(const fs::path& file, const std::vector<std::uint64_t>& required) {
  std::ifstream in(file, std::ios::binary);
  std::error_code ec;
  const auto size = static_cast<std::uint64_t>(fs::file_size(file, ec));
  if (!in || ec) return false;
  // position mirrors the stream offset and never exceeds size, so size - position below cannot
  // wrap.
  std::uint64_t position = 0;
  // Reads a base-128 varint, low seven bits first, in at most ten bytes; the bytes 0x96 0x01 give
  // 0x16 | 1 << 7 = 150. End of file, or a tenth byte with its continuation bit set, fails.
  const auto varint = [&](std::uint64_t& value) {
    value = 0;
    for (int shift = 0; shift < 64; shift += 7) {
      const int c = in.get();
      if (c == std::char_traits<char>::eof()) return false;
      ++position;
      value |= std::uint64_t(c & 0x7f) << shift;
      if (!(c & 0x80)) return true;
    }
    return false;
  };
  // Moves past a field body by seeking to the new absolute offset; a body longer than the bytes
  // left fails instead of reading past the end.
  const auto skip = [&](std::uint64_t bytes) {
    if (bytes > size - position) return false;
    position += bytes;
    in.seekg(static_cast<std::streamoff>(position));
    return bool(in);
  };
  std::vector<std::uint64_t> seen;
  // Stops only when position equals size exactly, so the last field must end on the file's last
  // byte.
  while (position < size) {
    std::uint64_t key = 0, value = 0;
    // A key holds the field number above three wire-type bits, and field 0 does not exist. For
    // example, key 0x3A = 58 is field 7 with wire type 2.
    if (!varint(key) || (key >> 3) == 0) return false;
    bool ok = false;
    // Only wire types 0, 1, 2 and 5 are read; any other, group markers among them, leaves ok false
    // and rejects the file.
    switch (key & 7) {
      case 0:
        ok = varint(value);
        break;
      case 1:
        ok = skip(8);
        break;
      case 2:
        ok = varint(value) && skip(value);
        break;
      case 5:
        ok = skip(4);
        break;
      default:
        break;
    }
    if (!ok) return false;
    seen.push_back(key >> 3);
  }
  // Order and repeats do not matter; an empty required list always passes.
  return std::all_of(required.begin(), required.end(), [&](std::uint64_t field) {
    return std::find(seen.begin(), seen.end(), field) != seen.end();
  });
}

}  // namespace

// Reports the first problem found, in this order: a missing or non-regular file (flag set,
// description first), then an unreadable description, then a graph file that fails wholeMessage
// (flag clear).
std::optional<Model::FileFault> Model::inspectBundle(const fs::path& bundle) {
  std::error_code ec;
  const fs::path descriptionFile = bundle / "coremldata.bin";
  const fs::path graphFile = bundle / "model.onnx";
  for (const auto& file : {descriptionFile, graphFile})
    if (!fs::is_regular_file(file, ec)) return FileFault{file, true};
  try {
    // The parsed description is only checked, then dropped.
    ModelDescription::fromJson(foundation::parseJson(foundation::readFile(descriptionFile)));
  } catch (const std::exception&) {
    return FileFault{descriptionFile, false};
  }
  // ModelProto: its graph (7) and its operator sets (8).
  if (!wholeMessage(graphFile, {7, 8})) return FileFault{graphFile, false};
  return std::nullopt;
}

std::shared_ptr<Model> Model::load(const fs::path& bundle, const ModelConfiguration& configuration) {
  std::string name = bundle.filename().string();
  // A trailing separator leaves filename() empty, so "/m/Foo.mlmodelc/" takes "Foo.mlmodelc" from
  // its parent.
  if (name.empty()) name = bundle.parent_path().filename().string();
  // Strips the suffix only where it ends the name: "Foo.mlmodelc" gives "Foo", while
  // "Foo.mlmodelc.old" stays as it is.
  if (auto dot = name.rfind(".mlmodelc"); dot != std::string::npos && dot + 9 == name.size()) name.erase(dot);
  std::error_code ec;
  // Checked before any file is read: a missing folder, description or graph each gets its own
  // error case.
  if (!fs::is_directory(bundle, ec))
    throw ModelError(ModelError::Case::bundleNotFound,
                     "The model bundle " + quote(bundle.string()) + " does not exist.");
  const fs::path descriptionFile = bundle / "coremldata.bin";
  const fs::path graphFile = bundle / "model.onnx";
  if (!fs::is_regular_file(descriptionFile, ec))
    throw ModelError(ModelError::Case::invalidBundle, "The model " + quote(name) + " has no coremldata.bin.");
  if (!fs::is_regular_file(graphFile, ec))
    throw ModelError(ModelError::Case::invalidModel, "The model " + quote(name) + " has no model.onnx.");

  auto interval = logger().beginInterval("load " + name);
  ModelDescription declared;
  // Read, parse and description errors all become invalidBundle, carrying the cause's text.
  try {
    declared = ModelDescription::fromJson(foundation::parseJson(foundation::readFile(descriptionFile)));
  } catch (const std::exception& e) {
    throw ModelError(ModelError::Case::invalidBundle,
                     "The model " + quote(name) + " has a corrupt coremldata.bin: " + e.what() + ".");
  }

  onnx::Graph graph = onnx::loadGraph(graphFile, name);
  std::shared_ptr<Model> model(new Model());
  model->name_ = name;
  model->path_ = bundle;
  model->configuration_ = configuration;

  // The description: the declared features, completed from the graph.
  ModelDescription& d = model->description_;
  // The declared name wins; an empty one falls back to the bundle's name.
  d.name = declared.name.empty() ? name : declared.name;
  d.metadata = declared.metadata;
  d.userDefined = declared.userDefined;
  // The first pass requires every listed feature to exist in the graph and to be a multi-array.
  // The second pass makes one description per graph value, in graph order, so out[i] always
  // describes values[i]; a value without a listed entry takes its type from the graph.
  auto describe = [&](const std::vector<onnx::GraphValue>& values,
                      const std::vector<FeatureDescription>& listed, bool inputs) {
    std::vector<FeatureDescription> out;
    for (auto& f : listed) {
      bool found = std::any_of(values.begin(), values.end(), [&](auto& v) { return v.name == f.name; });
      if (!found)
        throw ModelError(ModelError::Case::invalidBundle,
                         "The model " + quote(name) + " describes the " + (inputs ? "input " : "output ") +
                             quote(f.name) + ", which its graph does not have.");
      if (f.kind != FeatureKind::multiArray)
        throw ModelError(ModelError::Case::invalidBundle,
                         "The model " + quote(name) + " describes " + quote(f.name) + " as " +
                             std::string(featureKindName(f.kind)) + "; only multi-arrays are supported.");
    }
    for (auto& v : values) {
      auto it = std::find_if(listed.begin(), listed.end(), [&](auto& f) { return f.name == v.name; });
      FeatureDescription f;
      if (it != listed.end()) {
        f = *it;
      } else {
        f.name = v.name;
        auto type = dataTypeForGraph(v.info.type);
        // Graph types that dataTypeForGraph cannot map stop the load here.
        if (!type)
          throw ModelError(ModelError::Case::unsupportedOperator,
                           "The model " + quote(name) + " has the feature " + quote(v.name) +
                               " of the unsupported element type " + onnx::elementTypeName(v.info.type) +
                               ".");
        f.dataType = *type;
      }
      // Only a description without a shape takes the graph's, with each dynamic (negative)
      // dimension set to 1: graph [-1, 640, 1] gives [1, 640, 1].
      if (f.shape.empty() && v.info.shape)
        for (auto dim : *v.info.shape) f.shape.push_back(dim < 0 ? 1 : dim);
      out.push_back(std::move(f));
    }
    return out;
  };
  d.inputs = describe(graph.inputs, declared.inputs, true);
  d.outputs = describe(graph.outputs, declared.outputs, false);
  // Relies on describe's order: features[i] belongs to values[i].
  auto bind = [&](const std::vector<onnx::GraphValue>& values,
                  const std::vector<FeatureDescription>& features) {
    std::vector<Binding> bindings;
    for (std::size_t i = 0; i < values.size(); ++i) {
      Binding b;
      b.name = values[i].name;
      b.dataType = features[i].dataType;
      // An untyped graph value is fed in the type callers see.
      b.graphType =
          values[i].info.type == ElementType::undefined ? elementTypeFor(b.dataType) : values[i].info.type;
      // A value without a shape leaves rankKnown false, so prediction skips the graph-shape check
      // for it.
      if (values[i].info.shape) {
        b.rankKnown = true;
        b.graphShape = *values[i].info.shape;
      }
      bindings.push_back(std::move(b));
    }
    return bindings;
  };
  model->inputBindings_ = bind(graph.inputs, d.inputs);
  model->outputBindings_ = bind(graph.outputs, d.outputs);
  // Taken only now, after both description lists are complete, so no later growth moves the
  // entries these pointers refer to.
  for (std::size_t i = 0; i < d.inputs.size(); ++i) model->inputBindings_[i].description = &d.inputs[i];
  for (std::size_t i = 0; i < d.outputs.size(); ++i) model->outputBindings_[i].description = &d.outputs[i];

  // Read before the graph is moved into the executor.
  const std::size_t weightBytes = graph.weightBytes;
  onnx::Executor::Options options;
  options.memoizeInputSubgraphs = configuration.memoizesRepeatedInputs;
  options.memoMemoryLimit = configuration.memoizationMemoryLimit;
  model->executor_ = std::make_unique<onnx::Executor>(std::move(graph), name, options);
  logger().info("Loaded model " + name + " (" + std::to_string(weightBytes / 1024) + " KiB of weights, " +
                std::to_string(model->executor_->nodeCount()) + " nodes, compute units " +
                std::string(computeUnitsName(configuration.computeUnits)) + ")");
  return model;
}

std::vector<std::string> Model::plannedOperators() const {
  return executor_->plannedOperators();
}

onnx::MemoStatistics Model::memoizationStatistics() const {
  return executor_->memoStatistics();
}

void Model::discardMemoizedResults() const {
  executor_->clearMemo();
}

// Validates and converts the inputs, runs the executor, then turns the outputs into arrays of the
// described types. Cancellation is checked before any work and again after the run.
DictionaryFeatureProvider Model::prediction(const FeatureProvider& input, const PredictionOptions& options,
                                            const foundation::CancellationToken* token) const {
  if (token) token->checkCancellation();
  // Always throws, so each check below stops the prediction at the first bad input.
  auto invalidInput = [&](const std::string& what) {
    throw ModelError(ModelError::Case::invalidInput,
                     "The model " + quote(name_) + " cannot use its input: " + what + ".");
  };
  // One slot per input binding; an absent optional input stays a null tensor.
  std::vector<Tensor> tensors(inputBindings_.size());
  for (std::size_t i = 0; i < inputBindings_.size(); ++i) {
    const Binding& b = inputBindings_[i];
    auto lookup = input.multiArray(b.name);
    if (lookup.status == FeatureProvider::Lookup::absent) {
      if (b.description->isOptional) continue;
      invalidInput("the feature " + quote(b.name) + " is missing");
    }
    if (lookup.status == FeatureProvider::Lookup::notMultiArray)
      invalidInput("the feature " + quote(b.name) + " is not a multi-array");
    const MultiArray& array = lookup.array;
    if (array.isEmpty()) invalidInput("the feature " + quote(b.name) + " is an empty array");
    if (array.dataType() != b.dataType)
      invalidInput("the feature " + quote(b.name) + " has the data type " +
                   std::string(dataTypeName(array.dataType())) + ", expected " +
                   std::string(dataTypeName(b.dataType)));
    const auto& shape = array.shape();
    bool shapeOk = true;
    // The rank must match, and each fixed (non-negative) dimension must equal the array's; -1
    // accepts any size. Graph [-1, 640, 1] accepts [3, 640, 1] and rejects [3, 640].
    if (b.rankKnown) {
      if (shape.size() != b.graphShape.size()) shapeOk = false;
      for (std::size_t k = 0; shapeOk && k < shape.size(); ++k)
        if (b.graphShape[k] >= 0 && b.graphShape[k] != shape[k]) shapeOk = false;
    }
    // The description's constraint applies even when the graph shape passes.
    if (shapeOk && !b.description->shapeConstraint.allows(shape)) shapeOk = false;
    if (!shapeOk) {
      // The message shows the constraint when one is set, else the described shape.
      std::string expected = b.description->shapeConstraint.type != ShapeConstraint::Type::unspecified
                                 ? b.description->shapeConstraint.text()
                                 : shapeListText(b.description->shape);
      invalidInput("the feature " + quote(b.name) + " has the shape " + shapeListText(shape) + ", expected " +
                   expected);
    }
    // Hand the caller's memory to the graph as it is when the layout and type allow; copy otherwise.
    if (array.isContiguous() && elementTypeFor(array.dataType()) == b.graphType) {
      // The buffer keeps a copy of the array handle, so the caller's storage stays held as long as
      // the tensor.
      auto keep = std::make_shared<MultiArray>(array);
      // A read-only array whose memory lives with its storage can be known again by its address.
      const bool unchanging = array.isReadOnly() && array.managesMemory();
      tensors[i] =
          Tensor(b.graphType, shape, onnx::Buffer::adopt(array.data(), array.byteExtent(), keep, unchanging));
    } else if (b.graphType == ElementType::float16 || b.graphType == ElementType::float32 ||
               b.graphType == ElementType::float64 || b.graphType == ElementType::int32) {
      // Used when the graph takes one of the four caller types but the layout or type differs:
      // fills a new array of the graph's type from the caller's and lends its memory.
      MultiArray dense(shape, b.graphType == ElementType::float16   ? DataType::Float16
                              : b.graphType == ElementType::float32 ? DataType::Float32
                              : b.graphType == ElementType::float64 ? DataType::Float64
                                                                    : DataType::Int32);
      dense.copyFrom(array);
      auto keep = std::make_shared<MultiArray>(dense);
      tensors[i] = Tensor(b.graphType, shape, onnx::Buffer::adopt(dense.data(), dense.byteExtent(), keep));
    } else {
      // Integer graph types other than int32 (int64, bool, ...): convert from the array's values.
      MultiArray dense = array.converted(DataType::Int32);
      Tensor asInt(
          ElementType::int32, shape,
          onnx::Buffer::adopt(dense.data(), dense.byteExtent(), std::make_shared<MultiArray>(dense)));
      // Casts the int32 tensor to the graph's own integer type.
      tensors[i] = onnx::kernels::castTensor(asInt, b.graphType);
    }
  }

  // Outputs that are just an input passed through must not alias the caller's array.
  std::vector<const onnx::Buffer*> inputBuffers;
  // Gathered before the tensors are moved into run, while their buffers are still reachable.
  for (auto& t : tensors)
    if (!t.isNull()) inputBuffers.push_back(t.buffer().get());
  // A model that may use an accelerator runs its large products on the core's matrix unit where there is
  // one (a precision a little below float32's, as accelerators have); the CPU alone or with a GPU keeps
  // float32 throughout.
  const ScopedMatrixUnit matrixUnit(configuration_.computeUnits == ComputeUnits::all ||
                                    configuration_.computeUnits == ComputeUnits::cpuAndAccelerator);
  // matrixUnit, built just above, lives until prediction returns, so it covers the whole run.
  std::vector<Tensor> outputs = executor_->run(std::move(tensors), token);
  // Compared by buffer address: any output sharing an input's buffer gets its own copy.
  for (auto& t : outputs)
    if (!t.isNull() &&
        std::find(inputBuffers.begin(), inputBuffers.end(), t.buffer().get()) != inputBuffers.end())
      t = t.clone();
  if (token) token->checkCancellation();

  DictionaryFeatureProvider result;
  // outputs[i] belongs to outputBindings_[i]. A null output adds no entry, so the result may hold
  // fewer names than the model declares.
  for (std::size_t i = 0; i < outputBindings_.size(); ++i) {
    const Binding& b = outputBindings_[i];
    const Tensor& t = outputs[i];
    if (t.isNull()) continue;
    auto backing = options.outputBackings.find(b.name);
    // The value in the described type: shared when the graph already produced that type.
    MultiArray value;
    // Three routes: the same type is wrapped without copying; an output in one of the four caller
    // types is wrapped and converted; any other type (wider integers, bool, unmapped) is first
    // cast by the kernel to the described type.
    if (elementTypeFor(b.dataType) == t.type()) {
      value = arrayOver(t, b.dataType);
    } else {
      auto graphType = dataTypeForGraph(t.type());
      if (!graphType || (t.type() != ElementType::float16 && t.type() != ElementType::float32 &&
                         t.type() != ElementType::float64 && t.type() != ElementType::int32)) {
        Tensor converted = onnx::kernels::castTensor(t, elementTypeFor(b.dataType));
        value = arrayOver(converted, b.dataType);
      } else {
        value = arrayOver(t, *graphType).converted(b.dataType);
      }
    }
    // A backing must match the output's shape exactly; the values are copied into it, and the
    // result names the caller's array itself.
    if (backing != options.outputBackings.end()) {
      const MultiArray& target = backing->second;
      if (target.shape() != value.shape())
        invalidInput("the output backing for " + quote(b.name) + " has the shape " +
                     shapeListText(target.shape()) + ", the output has " + shapeListText(value.shape()));
      target.copyFrom(value);
      result.set(b.name, FeatureValue(target));
    } else {
      result.set(b.name, FeatureValue(std::move(value)));
    }
  }
  return result;
}

// Null entries are rejected before any prediction runs.
std::vector<DictionaryFeatureProvider> Model::predictions(const std::vector<const FeatureProvider*>& inputs,
                                                          const PredictionOptions& options,
                                                          const foundation::CancellationToken* token) const {
  for (auto* input : inputs)
    if (!input)
      throw ModelError(ModelError::Case::invalidInput,
                       "The model " + quote(name_) + " was given a missing batch entry.");
  if (token) token->checkCancellation();
  // Entries run side by side on the shared pool (each prediction's kernels then split further where there
  // are idle threads). Output backings name one array per output, so with them the entries run in order.
  std::vector<DictionaryFeatureProvider> results(inputs.size());
  // Fewer than two entries also run inline, without the pool.
  if (!options.outputBackings.empty() || inputs.size() < 2) {
    for (std::size_t i = 0; i < inputs.size(); ++i) results[i] = prediction(*inputs[i], options, token);
    return results;
  }
  // Every task writes only its own results slots, so no slot is shared between threads.
  parallelFor(static_cast<std::int64_t>(inputs.size()), 1, [&](std::int64_t begin, std::int64_t end) {
    for (std::int64_t i = begin; i < end; ++i)
      results[static_cast<std::size_t>(i)] = prediction(*inputs[static_cast<std::size_t>(i)], options, token);
  });
  return results;
}

// Accepts a package folder with model.onnx at its top or in the package layout, or a single graph
// file. Returns the path of the compiled <name>.mlmodelc inside destinationDirectory.
fs::path Model::compile(const fs::path& source, const fs::path& destinationDirectory) {
  std::error_code ec;
  if (!fs::exists(source, ec))
    throw ModelError(ModelError::Case::bundleNotFound,
                     "The source model " + quote(source.string()) + " does not exist.");
  fs::path graphFile, descriptionFile, base;
  // The stem drops one extension: "Foo.mlpackage" gives "Foo".
  std::string name = source.stem().string();
  // Folder names kept as the published model bundles lay them out.
  // The package layout: <Name>.mlpackage/Data/com.apple.CoreML/model.mlmodel (an ONNX file here), or
  // model.onnx at the package's top.
  const fs::path packagedGraph = fs::path("Data") / "com.apple.CoreML" / "model.mlmodel";
  if (fs::is_directory(source, ec)) {
    fs::path root = source;
    if (fs::is_regular_file(source / "model.onnx", ec))
      graphFile = source / "model.onnx";
    else if (fs::is_regular_file(source / packagedGraph, ec))
      graphFile = source / packagedGraph;
    else
      throw ModelError(ModelError::Case::invalidModel,
                       "The source model " + quote(name) + " has no model.onnx.");
    // A description beside the graph wins over one at the folder's top.
    descriptionFile = fs::is_regular_file(graphFile.parent_path() / "coremldata.bin", ec)
                          ? graphFile.parent_path() / "coremldata.bin"
                          : root / "coremldata.bin";
  } else {
    graphFile = source;
    descriptionFile = source.parent_path() / "coremldata.bin";
    // A model file inside a package takes the package's name (and its description, if any).
    const fs::path dataDir = source.parent_path();
    // For .../Foo.mlpackage/Data/<folder>/model.mlmodel, two levels above the file's folder is
    // Foo.mlpackage.
    const fs::path package = dataDir.parent_path().parent_path();
    if (dataDir.filename() == "com.apple.CoreML" && dataDir.parent_path().filename() == "Data" &&
        package.extension() == ".mlpackage") {
      name = package.stem().string();
      if (!fs::is_regular_file(descriptionFile, ec)) descriptionFile = package / "coremldata.bin";
    } else {
      descriptionFile
          .clear();  // a bare file is described by its graph (a folder's coremldata.bin is not its own)
    }
  }
  // External data files named by the graph are found relative to the graph's folder.
  base = graphFile.parent_path();
  ModelDescription declared;
  // A missing description is allowed; declared then stays empty and load fills it from the graph.
  if (!descriptionFile.empty() && fs::is_regular_file(descriptionFile, ec)) {
    try {
      declared = ModelDescription::fromJson(foundation::parseJson(foundation::readFile(descriptionFile)));
    } catch (const std::exception& e) {
      throw ModelError(
          ModelError::Case::invalidBundle,
          "The source model " + quote(name) + " has a corrupt coremldata.bin: " + e.what() + ".");
    }
  }
  // Validate everything by building the bundle in a scratch folder and loading it.
  fs::create_directories(destinationDirectory, ec);
  if (ec)
    throw ModelError(ModelError::Case::compileFailed,
                     "The model " + quote(name) + " cannot be compiled: " + ec.message() + ".");
  const fs::path final = destinationDirectory / (name + ".mlmodelc");
  // A hidden scratch name beside the final bundle; removing it first clears whatever a failed
  // earlier compile left there.
  const fs::path scratch = destinationDirectory / ("." + name + ".mlmodelc.partial");
  fs::remove_all(scratch, ec);
  try {
    // These filesystem calls throw on failure, and the handler below turns such errors into
    // compileFailed.
    fs::create_directories(scratch);
    fs::copy_file(graphFile, scratch / "model.onnx");
    {
      // Loaded only to list its external data files; the block frees it before the bundle is
      // loaded.
      onnx::Graph graph = onnx::loadGraph(graphFile, name);
      for (auto& file : graph.externalDataFiles) {
        fs::create_directories((scratch / file).parent_path());
        fs::copy_file(base / file, scratch / file);
      }
    }
    if (declared.name.empty()) declared.name = name;
    // Written first so load can read the declared features, then rewritten below with the full
    // description load derived, using load's default configuration.
    foundation::writeFileAtomically(scratch / "coremldata.bin",
                                    std::string_view(foundation::dumpJson(declared.toJson(), true)));
    // Loading completes the description from the graph and checks every operator.
    auto model = load(scratch);
    ModelDescription full = model->description();
    full.name = declared.name;
    foundation::writeFileAtomically(scratch / "coremldata.bin",
                                    std::string_view(foundation::dumpJson(full.toJson(), true)));
  } catch (const ModelError&) {
    // ModelErrors, including those from loading the scratch bundle, pass on unchanged once the
    // scratch folder is gone; other exceptions become compileFailed.
    fs::remove_all(scratch, ec);
    throw;
  } catch (const std::exception& e) {
    fs::remove_all(scratch, ec);
    throw ModelError(ModelError::Case::compileFailed,
                     "The model " + quote(name) + " cannot be compiled: " + e.what() + ".");
  }
  // The previous bundle is removed first, since renaming onto a non-empty folder fails.
  fs::remove_all(final, ec);
  fs::rename(scratch, final, ec);
  if (ec) {
    fs::remove_all(scratch, ec);
    throw ModelError(ModelError::Case::compileFailed,
                     "The model " + quote(name) + " cannot be compiled: " + ec.message() + ".");
  }
  return final;
}

}  // namespace ml
