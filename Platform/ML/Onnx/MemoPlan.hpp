#pragma once
// Which parts of a planned graph may be kept from one run to the next.
//
// Every value depends on some set of the graph's inputs (constants depend on none). The steps whose set is
// the same form one part; a part whose set leaves out an input that other steps read can be skipped in a
// later run whose values of its inputs are those of an earlier run: what it made and is read outside it
// (its frontier) is taken from that run instead. A decoder's projections of the encoder output, fed at every
// step of a window, are such a part. Steps of random operators, and everything after them, belong to none.
//
// A step that describes a value's shape without reading its content (Shape, Size) starts a dependence of its
// own: what follows from its result alone depends on that result, known once the step has run, and not on
// the inputs the described value came from. An encoder's relative-position projections (a constant table
// sliced to the sequence's length, through each layer's weights) form such a part, the same for every window
// of one length.

#include <cstddef>
#include <string>
#include <vector>

namespace ml::onnx {

class MemoPlan {
 public:
  // A step of the executor's plan, as the analysis needs it.
  struct Step {
    std::string opType;
    std::vector<int> in, out;     // slots, -1 for an absent optional value
    bool varies = false;          // gives a new result at every run whatever its inputs (random operators)
    bool describesShape = false;  // its result depends on the shape of what it reads alone (Shape, Size)
  };
  struct Graph {
    std::vector<Step> steps;  // in execution order
    std::vector<int> inputSlots, outputSlots;
    std::vector<char> isConstant;  // by slot
    std::size_t slotCount = 0;
  };
  struct Policy {
    // Only parts that do real arithmetic (a product, a convolution, a recurrence), or whose result a
    // projected attention reads at every run, pay for the comparison of their inputs and the memory of their
    // results.
    bool requireHeavyWork = true;
    // Also a part that the whole graph depends on alone (a repeated prediction): off for models, where such
    // repeats are rare and the kept outputs would cost memory for nothing.
    bool allowWholeGraph = false;
  };
  struct Part {
    std::vector<int> inputs;    // positions among the graph's inputs the part depends on, ascending
    std::vector<int> steps;     // its steps, ascending
    std::vector<int> frontier;  // slots it makes that steps outside it or the graph's outputs read, ascending
    // Results of shape-describing steps it depends on (slots, ascending): the part is looked up when its
    // first step is reached, once they are known.
    std::vector<int> keys{};
  };

  MemoPlan() = default;
  static MemoPlan build(const Graph& graph, const Policy& policy);

  bool empty() const { return parts_.empty(); }
  const std::vector<Part>& parts() const { return parts_; }
  // The part a step belongs to, or -1.
  int partOf(std::size_t step) const { return partOfStep_.empty() ? -1 : partOfStep_[step]; }
  // The steps that must run given the parts taken from an earlier run (`reused`, by part): the graph's
  // outputs are needed, and a step that runs needs its inputs; a reused part's frontier needs nothing.
  std::vector<char> stepsToRun(const std::vector<char>& reused) const;

 private:
  std::vector<Part> parts_;
  std::vector<int> partOfStep_;
  std::vector<std::vector<int>> stepInputs_, stepOutputs_;
  std::vector<int> outputSlots_;
  std::size_t slotCount_ = 0;
};

}  // namespace ml::onnx
