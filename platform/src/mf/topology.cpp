// Topologies and their nodes, collections, stream and presentation
// descriptors and media type handlers.
#include <map>
#include <vector>

#include "mf/object.h"

namespace zp::platform::mf {

namespace {

class Collection final : public ComObject<Collection, IMFCollection> {
 public:
  void *find_interface(REFIID iid) {
    return is_one_of<IMFCollection>(iid) ? static_cast<IMFCollection *>(this) : nullptr;
  }
  HRESULT GetElementCount(DWORD *count) override {
    if (count == nullptr) return E_POINTER;
    std::lock_guard lock(m_mutex);
    *count = static_cast<DWORD>(m_items.size());
    return S_OK;
  }
  HRESULT GetElement(DWORD index, IUnknown **element) override {
    if (element == nullptr) return E_POINTER;
    *element = nullptr;
    std::lock_guard lock(m_mutex);
    if (index >= m_items.size()) return E_INVALIDARG;
    m_items[index].copy_to(element);
    return S_OK;
  }
  HRESULT AddElement(IUnknown *element) override {
    std::lock_guard lock(m_mutex);
    m_items.emplace_back(element);
    return S_OK;
  }
  HRESULT RemoveElement(DWORD index, IUnknown **element) override {
    if (element == nullptr) return E_POINTER;
    *element = nullptr;
    std::lock_guard lock(m_mutex);
    if (index >= m_items.size()) return E_INVALIDARG;
    *element = m_items[index].detach();
    m_items.erase(m_items.begin() + index);
    return S_OK;
  }
  HRESULT InsertElementAt(DWORD index, IUnknown *element) override {
    std::lock_guard lock(m_mutex);
    if (index > m_items.size()) m_items.resize(index);
    m_items.insert(m_items.begin() + index, Ref<IUnknown>(element));
    return S_OK;
  }
  HRESULT RemoveAllElements() override {
    std::lock_guard lock(m_mutex);
    m_items.clear();
    return S_OK;
  }

 private:
  std::mutex m_mutex;
  std::vector<Ref<IUnknown>> m_items;
};

std::atomic<TOPOID> g_next_node_id{1};
std::atomic<TOPOID> g_next_topology_id{1};

// Connections change two nodes at once: one lock for them all.
std::mutex &links_mutex() {
  static std::mutex m;
  return m;
}

// Our node behind an interface pointer, found through a private interface.
struct INodeSelf : IUnknown {
  static constexpr IID iid = {0x3F0D7A21, 0x6B58, 0x4E0C, {0x8E, 0x11, 0x52, 0xA9, 0x04, 0x7D, 0xC6, 0x1B}};

 protected:
  ~INodeSelf() = default;
};

class TopologyNode;

// An output holds its downstream node; an input only points back, and the
// upstream node clears it when it lets go, so no cycle keeps nodes alive.
struct Output {
  Ref<IMFTopologyNode> node;
  TopologyNode *raw = nullptr;
  DWORD input = 0;
};
struct Input {
  TopologyNode *node = nullptr;
  DWORD output = 0;
};

class TopologyNode final : public ComObject<TopologyNode, AttributesImpl<IMFTopologyNode>> {
 public:
  explicit TopologyNode(MF_TOPOLOGY_TYPE type) : m_type(type), m_id(g_next_node_id++) {
    // A source node has its one output and an output node its one input
    // before anything is connected; the others grow with their connections.
    if (type == MF_TOPOLOGY_SOURCESTREAM_NODE) m_outputs.resize(1);
    if (type == MF_TOPOLOGY_OUTPUT_NODE) m_inputs.resize(1);
  }
  ~TopologyNode() override {
    // No upstream output still points here (it would hold a reference);
    // our downstream nodes' inputs must forget us.
    std::vector<Output> outputs;
    {
      std::lock_guard lock(links_mutex());
      for (auto &out : m_outputs) {
        if (out.raw != nullptr) out.raw->m_inputs[out.input] = {};
      }
      outputs.swap(m_outputs);
    }
    // Released unlocked: a downstream node's destructor takes the lock.
    outputs.clear();
  }

  void *find_interface(REFIID iid) {
    return is_one_of<IMFAttributes, IMFTopologyNode, INodeSelf>(iid) ? static_cast<IMFTopologyNode *>(this)
                                                                      : nullptr;
  }

  HRESULT SetObject(IUnknown *object) override {
    std::lock_guard lock(m_mutex);
    m_object = Ref<IUnknown>(object);
    return S_OK;
  }
  HRESULT GetObject(IUnknown **object) override {
    if (object == nullptr) return E_POINTER;
    *object = nullptr;
    std::lock_guard lock(m_mutex);
    if (!m_object) return E_FAIL;
    m_object.copy_to(object);
    return S_OK;
  }
  HRESULT GetNodeType(MF_TOPOLOGY_TYPE *type) override {
    if (type == nullptr) return E_POINTER;
    *type = m_type;
    return S_OK;
  }
  HRESULT GetTopoNodeID(TOPOID *id) override {
    if (id == nullptr) return E_POINTER;
    *id = m_id.load();
    return S_OK;
  }
  HRESULT SetTopoNodeID(TOPOID id) override {
    m_id = id;
    return S_OK;
  }
  HRESULT GetInputCount(DWORD *count) override {
    if (count == nullptr) return E_POINTER;
    std::lock_guard lock(links_mutex());
    *count = static_cast<DWORD>(m_inputs.size());
    return S_OK;
  }
  HRESULT GetOutputCount(DWORD *count) override {
    if (count == nullptr) return E_POINTER;
    std::lock_guard lock(links_mutex());
    *count = static_cast<DWORD>(m_outputs.size());
    return S_OK;
  }
  HRESULT ConnectOutput(DWORD output, IMFTopologyNode *downstream, DWORD input) override;
  HRESULT DisconnectOutput(DWORD output) override {
    Ref<IMFTopologyNode> released;  // let go after unlocking
    std::lock_guard lock(links_mutex());
    if (output >= m_outputs.size()) return MF_E_INVALIDINDEX;
    if (!m_outputs[output].node) return MF_E_NOT_FOUND;
    m_outputs[output].raw->m_inputs[m_outputs[output].input] = {};
    released = std::move(m_outputs[output].node);
    m_outputs[output] = {};
    return S_OK;
  }
  HRESULT GetInput(DWORD input, IMFTopologyNode **upstream, DWORD *upstream_output) override {
    if (upstream == nullptr || upstream_output == nullptr) return E_POINTER;
    *upstream = nullptr;
    std::lock_guard lock(links_mutex());
    if (input >= m_inputs.size()) return MF_E_INVALIDINDEX;
    if (m_inputs[input].node == nullptr) return MF_E_NOT_FOUND;
    *upstream = m_inputs[input].node;
    (*upstream)->AddRef();
    *upstream_output = m_inputs[input].output;
    return S_OK;
  }
  HRESULT GetOutput(DWORD output, IMFTopologyNode **downstream, DWORD *downstream_input) override {
    if (downstream == nullptr || downstream_input == nullptr) return E_POINTER;
    *downstream = nullptr;
    std::lock_guard lock(links_mutex());
    if (output >= m_outputs.size()) return MF_E_INVALIDINDEX;
    if (!m_outputs[output].node) return MF_E_NOT_FOUND;
    m_outputs[output].node.copy_to(downstream);
    *downstream_input = m_outputs[output].input;
    return S_OK;
  }
  HRESULT SetOutputPrefType(DWORD output, IMFMediaType *type) override {
    std::lock_guard lock(m_mutex);
    m_output_types[output] = Ref<IMFMediaType>(type);
    return S_OK;
  }
  HRESULT GetOutputPrefType(DWORD output, IMFMediaType **type) override { return pref(m_output_types, output, type); }
  HRESULT SetInputPrefType(DWORD input, IMFMediaType *type) override {
    std::lock_guard lock(m_mutex);
    m_input_types[input] = Ref<IMFMediaType>(type);
    return S_OK;
  }
  HRESULT GetInputPrefType(DWORD input, IMFMediaType **type) override { return pref(m_input_types, input, type); }
  HRESULT CloneFrom(IMFTopologyNode *node) override {
    if (node == nullptr) return E_POINTER;
    MF_TOPOLOGY_TYPE type;
    node->GetNodeType(&type);
    if (type != m_type) return E_INVALIDARG;
    Ref<IUnknown> object;
    if (SUCCEEDED(node->GetObject(object.put()))) SetObject(object.get());
    TOPOID id = 0;
    node->GetTopoNodeID(&id);
    m_id = id;
    return node->CopyAllItems(this);
  }

 private:
  HRESULT pref(std::map<DWORD, Ref<IMFMediaType>> &types, DWORD index, IMFMediaType **type) {
    if (type == nullptr) return E_POINTER;
    *type = nullptr;
    std::lock_guard lock(m_mutex);
    auto it = types.find(index);
    if (it == types.end() || !it->second) return E_FAIL;
    it->second.copy_to(type);
    return S_OK;
  }

  const MF_TOPOLOGY_TYPE m_type;
  std::atomic<TOPOID> m_id;
  std::mutex m_mutex;
  Ref<IUnknown> m_object;
  std::map<DWORD, Ref<IMFMediaType>> m_output_types;
  std::map<DWORD, Ref<IMFMediaType>> m_input_types;
  std::vector<Output> m_outputs;  // guarded by links_mutex()
  std::vector<Input> m_inputs;    // guarded by links_mutex()
};

HRESULT TopologyNode::ConnectOutput(DWORD output, IMFTopologyNode *downstream, DWORD input) {
  if (downstream == nullptr) return E_POINTER;
  if (m_type == MF_TOPOLOGY_OUTPUT_NODE) return E_INVALIDARG;
  // Only nodes of ours can be connected: the link is kept on both sides.
  void *raw = nullptr;
  if (FAILED(downstream->QueryInterface(uuid_of<INodeSelf>(), &raw)) || raw == nullptr) return E_INVALIDARG;
  auto *down = static_cast<TopologyNode *>(static_cast<IMFTopologyNode *>(raw));
  down->Release();  // the caller's reference keeps it
  MF_TOPOLOGY_TYPE down_type;
  down->GetNodeType(&down_type);
  if (down_type == MF_TOPOLOGY_SOURCESTREAM_NODE) return E_INVALIDARG;
  Ref<IMFTopologyNode> old;
  {
    std::lock_guard lock(links_mutex());
    if (output >= m_outputs.size()) {
      if (m_type == MF_TOPOLOGY_SOURCESTREAM_NODE) return MF_E_INVALIDINDEX;
      m_outputs.resize(output + 1);
    }
    if (input >= down->m_inputs.size()) {
      if (down_type == MF_TOPOLOGY_OUTPUT_NODE) return MF_E_INVALIDINDEX;
      down->m_inputs.resize(input + 1);
    }
    // Whatever either end was connected to is let go.
    if (m_outputs[output].raw != nullptr) {
      m_outputs[output].raw->m_inputs[m_outputs[output].input] = {};
      old = std::move(m_outputs[output].node);
    }
    // (The caller's reference keeps `down` alive through these releases.)
    if (Input &in = down->m_inputs[input]; in.node != nullptr) in.node->m_outputs[in.output] = {};
    m_outputs[output] = Output{Ref<IMFTopologyNode>(downstream), down, input};
    down->m_inputs[input] = Input{this, output};
  }
  return S_OK;
}

class Topology final : public ComObject<Topology, AttributesImpl<IMFTopology>> {
 public:
  void *find_interface(REFIID iid) {
    return is_one_of<IMFAttributes, IMFTopology>(iid) ? static_cast<IMFTopology *>(this) : nullptr;
  }
  HRESULT GetTopologyID(TOPOID *id) override {
    if (id == nullptr) return E_POINTER;
    *id = m_id;
    return S_OK;
  }
  HRESULT AddNode(IMFTopologyNode *node) override {
    if (node == nullptr) return E_POINTER;
    std::lock_guard lock(m_mutex);
    for (auto &n : m_nodes) {
      if (n.get() == node) return E_INVALIDARG;
    }
    m_nodes.emplace_back(node);
    return S_OK;
  }
  HRESULT RemoveNode(IMFTopologyNode *node) override {
    if (node == nullptr) return E_POINTER;
    Ref<IMFTopologyNode> removed;
    std::lock_guard lock(m_mutex);
    for (auto it = m_nodes.begin(); it != m_nodes.end(); ++it) {
      if (it->get() == node) {
        removed = std::move(*it);
        m_nodes.erase(it);
        return S_OK;
      }
    }
    return E_INVALIDARG;
  }
  HRESULT GetNodeCount(WORD *count) override {
    if (count == nullptr) return E_POINTER;
    std::lock_guard lock(m_mutex);
    *count = static_cast<WORD>(m_nodes.size());
    return S_OK;
  }
  HRESULT GetNode(WORD index, IMFTopologyNode **node) override {
    if (node == nullptr) return E_POINTER;
    *node = nullptr;
    std::lock_guard lock(m_mutex);
    if (index >= m_nodes.size()) return MF_E_INVALIDINDEX;
    m_nodes[index].copy_to(node);
    return S_OK;
  }
  HRESULT Clear() override {
    std::vector<Ref<IMFTopologyNode>> nodes;
    std::lock_guard lock(m_mutex);
    nodes.swap(m_nodes);
    return S_OK;
  }
  HRESULT CloneFrom(IMFTopology *topology) override {
    if (topology == nullptr) return E_POINTER;
    WORD count = 0;
    topology->GetNodeCount(&count);
    std::vector<Ref<IMFTopologyNode>> nodes;
    for (WORD i = 0; i < count; ++i) {
      Ref<IMFTopologyNode> n;
      if (SUCCEEDED(topology->GetNode(i, n.put()))) nodes.push_back(n);
    }
    {
      std::lock_guard lock(m_mutex);
      m_nodes.swap(nodes);
    }
    return topology->CopyAllItems(this);
  }
  HRESULT GetNodeByID(TOPOID id, IMFTopologyNode **node) override {
    if (node == nullptr) return E_POINTER;
    *node = nullptr;
    std::lock_guard lock(m_mutex);
    for (auto &n : m_nodes) {
      TOPOID nid = 0;
      n->GetTopoNodeID(&nid);
      if (nid == id) {
        n.copy_to(node);
        return S_OK;
      }
    }
    return MF_E_NOT_FOUND;
  }
  HRESULT GetSourceNodeCollection(IMFCollection **collection) override {
    return nodes_of(MF_TOPOLOGY_SOURCESTREAM_NODE, collection);
  }
  HRESULT GetOutputNodeCollection(IMFCollection **collection) override {
    return nodes_of(MF_TOPOLOGY_OUTPUT_NODE, collection);
  }

 private:
  HRESULT nodes_of(MF_TOPOLOGY_TYPE type, IMFCollection **collection) {
    if (collection == nullptr) return E_POINTER;
    *collection = nullptr;
    Ref<IMFCollection> made;
    if (const HRESULT hr = MFCreateCollection(made.put()); FAILED(hr)) return hr;
    std::lock_guard lock(m_mutex);
    for (auto &n : m_nodes) {
      MF_TOPOLOGY_TYPE t;
      n->GetNodeType(&t);
      if (t == type) made->AddElement(n.get());
    }
    *collection = made.detach();
    return S_OK;
  }

  const TOPOID m_id = g_next_topology_id++;
  std::mutex m_mutex;
  std::vector<Ref<IMFTopologyNode>> m_nodes;
};

// A list of types and the current one. The simple handler has no list: its
// one type is the current one.
class TypeHandler final : public ComObject<TypeHandler, IMFMediaTypeHandler> {
 public:
  explicit TypeHandler(std::vector<Ref<IMFMediaType>> types, bool simple) : m_types(std::move(types)), m_simple(simple) {}

  void *find_interface(REFIID iid) {
    return is_one_of<IMFMediaTypeHandler>(iid) ? static_cast<IMFMediaTypeHandler *>(this) : nullptr;
  }
  HRESULT IsMediaTypeSupported(IMFMediaType *type, IMFMediaType **closest) override {
    if (type == nullptr) return E_POINTER;
    if (closest != nullptr) *closest = nullptr;
    std::lock_guard lock(m_mutex);
    std::vector<Ref<IMFMediaType>> candidates = m_simple ? std::vector<Ref<IMFMediaType>>{m_current} : m_types;
    for (auto &t : candidates) {
      if (!t) continue;
      DWORD flags = 0;
      constexpr DWORD needed =
          MF_MEDIATYPE_EQUAL_MAJOR_TYPES | MF_MEDIATYPE_EQUAL_FORMAT_TYPES | MF_MEDIATYPE_EQUAL_FORMAT_DATA;
      if (SUCCEEDED(t->IsEqual(type, &flags)) && (flags & needed) == needed) return S_OK;
    }
    return MF_E_INVALIDMEDIATYPE;
  }
  HRESULT GetMediaTypeCount(DWORD *count) override {
    if (count == nullptr) return E_POINTER;
    std::lock_guard lock(m_mutex);
    *count = m_simple ? (m_current ? 1 : 0) : static_cast<DWORD>(m_types.size());
    return S_OK;
  }
  HRESULT GetMediaTypeByIndex(DWORD index, IMFMediaType **type) override {
    if (type == nullptr) return E_POINTER;
    *type = nullptr;
    std::lock_guard lock(m_mutex);
    if (m_simple) {
      if (index > 0 || !m_current) return MF_E_NO_MORE_TYPES;
      m_current.copy_to(type);
      return S_OK;
    }
    if (index >= m_types.size()) return MF_E_NO_MORE_TYPES;
    m_types[index].copy_to(type);
    return S_OK;
  }
  HRESULT SetCurrentMediaType(IMFMediaType *type) override {
    if (type == nullptr) return E_POINTER;
    std::lock_guard lock(m_mutex);
    m_current = Ref<IMFMediaType>(type);
    return S_OK;
  }
  HRESULT GetCurrentMediaType(IMFMediaType **type) override {
    if (type == nullptr) return E_POINTER;
    *type = nullptr;
    std::lock_guard lock(m_mutex);
    if (!m_current) return MF_E_NOT_INITIALIZED;
    m_current.copy_to(type);
    return S_OK;
  }
  HRESULT GetMajorType(GUID *major) override {
    if (major == nullptr) return E_POINTER;
    std::lock_guard lock(m_mutex);
    Ref<IMFMediaType> t = m_current ? m_current : (m_types.empty() ? Ref<IMFMediaType>() : m_types[0]);
    if (!t) return MF_E_NOT_INITIALIZED;
    return t->GetMajorType(major);
  }

 private:
  std::mutex m_mutex;
  std::vector<Ref<IMFMediaType>> m_types;
  Ref<IMFMediaType> m_current;
  const bool m_simple;
};

class StreamDescriptor final : public ComObject<StreamDescriptor, AttributesImpl<IMFStreamDescriptor>> {
 public:
  StreamDescriptor(DWORD id, Ref<IMFMediaTypeHandler> handler) : m_id(id), m_handler(std::move(handler)) {}
  void *find_interface(REFIID iid) {
    return is_one_of<IMFAttributes, IMFStreamDescriptor>(iid) ? static_cast<IMFStreamDescriptor *>(this) : nullptr;
  }
  HRESULT GetStreamIdentifier(DWORD *id) override {
    if (id == nullptr) return E_POINTER;
    *id = m_id;
    return S_OK;
  }
  HRESULT GetMediaTypeHandler(IMFMediaTypeHandler **handler) override {
    if (handler == nullptr) return E_POINTER;
    m_handler.copy_to(handler);
    return S_OK;
  }

 private:
  const DWORD m_id;
  Ref<IMFMediaTypeHandler> m_handler;
};

struct Stream {
  Ref<IMFStreamDescriptor> descriptor;
  bool selected = false;
};

class PresentationDescriptor final
    : public ComObject<PresentationDescriptor, AttributesImpl<IMFPresentationDescriptor>> {
 public:
  explicit PresentationDescriptor(std::vector<Stream> streams) : m_streams(std::move(streams)) {}
  void *find_interface(REFIID iid) {
    return is_one_of<IMFAttributes, IMFPresentationDescriptor>(iid)
               ? static_cast<IMFPresentationDescriptor *>(this)
               : nullptr;
  }
  HRESULT GetStreamDescriptorCount(DWORD *count) override {
    if (count == nullptr) return E_POINTER;
    *count = static_cast<DWORD>(m_streams.size());
    return S_OK;
  }
  HRESULT GetStreamDescriptorByIndex(DWORD index, BOOL *selected, IMFStreamDescriptor **descriptor) override {
    if (selected == nullptr || descriptor == nullptr) return E_POINTER;
    *descriptor = nullptr;
    std::lock_guard lock(m_mutex);
    if (index >= m_streams.size()) return MF_E_INVALIDINDEX;
    *selected = m_streams[index].selected ? TRUE : FALSE;
    m_streams[index].descriptor.copy_to(descriptor);
    return S_OK;
  }
  HRESULT SelectStream(DWORD index) override { return select(index, true); }
  HRESULT DeselectStream(DWORD index) override { return select(index, false); }
  HRESULT Clone(IMFPresentationDescriptor **copy) override {
    if (copy == nullptr) return E_POINTER;
    *copy = nullptr;
    std::vector<Stream> streams;
    {
      std::lock_guard lock(m_mutex);
      streams = m_streams;
    }
    Ref<IMFPresentationDescriptor> made;
    if (const HRESULT hr = make_into<PresentationDescriptor>(made.put(), std::move(streams)); FAILED(hr)) return hr;
    if (const HRESULT hr = CopyAllItems(made.get()); FAILED(hr)) return hr;
    *copy = made.detach();
    return S_OK;
  }

 private:
  HRESULT select(DWORD index, bool on) {
    std::lock_guard lock(m_mutex);
    if (index >= m_streams.size()) return MF_E_INVALIDINDEX;
    m_streams[index].selected = on;
    return S_OK;
  }
  std::mutex m_mutex;
  std::vector<Stream> m_streams;
};

}  // namespace

}  // namespace zp::platform::mf

using namespace zp::platform::mf;

HRESULT MFCreateCollection(IMFCollection **collection) {
  if (auto hr = armed_failure("MFCreateCollection")) return *hr;
  return make_into<Collection>(collection);
}

HRESULT MFCreateTopology(IMFTopology **topology) {
  if (auto hr = armed_failure("MFCreateTopology")) return *hr;
  return make_into<Topology>(topology);
}

HRESULT MFCreateTopologyNode(MF_TOPOLOGY_TYPE type, IMFTopologyNode **node) {
  if (auto hr = armed_failure("MFCreateTopologyNode")) return *hr;
  if (type < MF_TOPOLOGY_OUTPUT_NODE || type > MF_TOPOLOGY_TEE_NODE) return E_INVALIDARG;
  return make_into<TopologyNode>(node, type);
}

HRESULT MFCreateSimpleTypeHandler(IMFMediaTypeHandler **handler) {
  if (auto hr = armed_failure("MFCreateSimpleTypeHandler")) return *hr;
  return make_into<TypeHandler>(handler, std::vector<Ref<IMFMediaType>>{}, true);
}

HRESULT MFCreateStreamDescriptor(DWORD id, DWORD type_count, IMFMediaType **types, IMFStreamDescriptor **descriptor) {
  if (auto hr = armed_failure("MFCreateStreamDescriptor")) return *hr;
  if (descriptor == nullptr || (type_count > 0 && types == nullptr)) return E_POINTER;
  *descriptor = nullptr;
  if (type_count == 0) return E_INVALIDARG;
  std::vector<Ref<IMFMediaType>> list;
  for (DWORD i = 0; i < type_count; ++i) {
    if (types[i] == nullptr) return E_POINTER;
    list.emplace_back(types[i]);
  }
  Ref<IMFMediaTypeHandler> handler;
  if (const HRESULT hr = make_into<TypeHandler>(handler.put(), std::move(list), false); FAILED(hr)) return hr;
  return make_into<StreamDescriptor>(descriptor, id, std::move(handler));
}

HRESULT MFCreatePresentationDescriptor(DWORD count, IMFStreamDescriptor **streams,
                                       IMFPresentationDescriptor **descriptor) {
  if (auto hr = armed_failure("MFCreatePresentationDescriptor")) return *hr;
  if (descriptor == nullptr || (count > 0 && streams == nullptr)) return E_POINTER;
  *descriptor = nullptr;
  std::vector<Stream> list;
  for (DWORD i = 0; i < count; ++i) {
    if (streams[i] == nullptr) return E_POINTER;
    // Streams start deselected.
    list.push_back({Ref<IMFStreamDescriptor>(streams[i]), false});
  }
  return make_into<PresentationDescriptor>(descriptor, std::move(list));
}
