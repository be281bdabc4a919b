"""Havlak: finds the loops of a large generated control-flow graph with
Havlak's algorithm (union-find over a depth-first numbering), many times.
Measures method calls, closures, hash maps and sets of the harness's own
collections, and allocation."""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "lib"))
import support  # noqa: E402
from support import IdentityDictionary, Set, Vector  # noqa: E402

# The depth-first search recurses once per block of the graph.
sys.setrecursionlimit(20000)


class BasicBlock:
    def __init__(self, name):
        self.name = name
        self.in_edges = Vector()
        self.out_edges = Vector()

    def get_num_pred(self):
        return self.in_edges.size()

    def add_out_edge(self, to):
        self.out_edges.append(to)

    def add_in_edge(self, from_):
        self.in_edges.append(from_)

    def custom_hash(self):
        return self.name


class ControlFlowGraph:
    def __init__(self):
        self.basic_block_map = Vector()
        self.start_node = None
        self.edge_list = Vector()

    def create_node(self, name):
        node = self.basic_block_map.at(name)
        if node is None:
            node = BasicBlock(name)
            self.basic_block_map.at_put(name, node)
        if self.get_num_nodes() == 1:
            self.start_node = node
        return node

    def add_edge(self, edge):
        self.edge_list.append(edge)

    def get_num_nodes(self):
        return self.basic_block_map.size()


class BasicBlockEdge:
    def __init__(self, cfg, from_name, to_name):
        self.from_ = cfg.create_node(from_name)
        self.to = cfg.create_node(to_name)
        self.from_.add_out_edge(self.to)
        self.to.add_in_edge(self.from_)
        cfg.add_edge(self)


class SimpleLoop:
    def __init__(self, bb, is_reducible):
        self.is_reducible = is_reducible
        self.parent = None
        self.is_root = False
        self.nesting_level = 0
        self.depth_level = 0
        self.counter = 0
        self.basic_blocks = Set()
        self.children = Set()
        self.header = bb
        if bb is not None:
            self.basic_blocks.add(bb)

    def add_node(self, bb):
        self.basic_blocks.add(bb)

    def add_child_loop(self, loop):
        self.children.add(loop)

    def set_parent(self, parent):
        self.parent = parent
        parent.add_child_loop(self)

    def set_nesting_level(self, level):
        self.nesting_level = level
        if level == 0:
            self.is_root = True


def calculate_nesting_level_rec(loop, depth):
    loop.depth_level = depth

    def visit(child):
        calculate_nesting_level_rec(child, depth + 1)
        loop.set_nesting_level(max(loop.nesting_level, 1 + child.nesting_level))
    loop.children.for_each(visit)


class LoopStructureGraph:
    def __init__(self):
        self.root = SimpleLoop(None, True)
        self.loops = Vector()
        self.loop_counter = 0
        self.root.set_nesting_level(0)
        self.root.counter = self.loop_counter
        self.loop_counter += 1
        self.loops.append(self.root)

    def create_new_loop(self, bb, is_reducible):
        loop = SimpleLoop(bb, is_reducible)
        loop.counter = self.loop_counter
        self.loop_counter += 1
        self.loops.append(loop)
        return loop

    def calculate_nesting_level(self):
        # The loops at the first level hang below the artificial root.
        def link(loop):
            if not loop.is_root and loop.parent is None:
                loop.set_parent(self.root)
        self.loops.for_each(link)
        calculate_nesting_level_rec(self.root, 0)

    def get_num_loops(self):
        return self.loops.size()


class UnionFindNode:
    def __init__(self):
        self.parent = None
        self.bb = None
        self.dfs_number = 0
        self.loop = None

    def init_node(self, bb, dfs_number):
        self.parent = self
        self.bb = bb
        self.dfs_number = dfs_number
        self.loop = None

    def find_set(self):
        node_list = Vector()
        node = self
        while node is not node.parent:
            if node.parent is not node.parent.parent:
                node_list.append(node)
            node = node.parent
        # Path compression: the nodes passed now point to the root.
        node_list.for_each(lambda it: it.union(node))
        return node

    def union(self, basic_block):
        self.parent = basic_block


BB_NONHEADER, BB_REDUCIBLE, BB_SELF, BB_IRREDUCIBLE, BB_DEAD = 1, 2, 3, 4, 5
UNVISITED = 2147483647
MAX_NON_BACK_PREDS = 32 * 1024


class HavlakLoopFinder:
    def __init__(self, cfg, lsg):
        self.cfg = cfg
        self.lsg = lsg
        self.non_back_preds = Vector()
        self.back_preds = Vector()
        self.number = IdentityDictionary()
        self.max_size = 0
        self.header = None
        self.type = None
        self.last = None
        self.nodes = None

    def is_ancestor(self, w, v):
        return w <= v and v <= self.last[w]

    def do_dfs(self, current_node, current):
        self.nodes[current].init_node(current_node, current)
        self.number.at_put(current_node, current)
        last_id = current
        outer_blocks = current_node.out_edges
        for i in range(outer_blocks.size()):
            target = outer_blocks.at(i)
            if self.number.at(target) == UNVISITED:
                last_id = self.do_dfs(target, last_id + 1)
        self.last[current] = last_id
        return last_id

    def init_all_nodes(self):
        # Every block starts unvisited; the unreached ones stay dead.
        number = self.number
        self.cfg.basic_block_map.for_each(lambda bb: number.at_put(bb, UNVISITED))
        self.do_dfs(self.cfg.start_node, 0)

    def process_edges(self, node_w, w):
        """An edge from a descendant in the depth-first tree is a back edge."""
        number = self.number
        if node_w.get_num_pred() > 0:
            def classify(node_v):
                v = number.at(node_v)
                if v != UNVISITED:
                    if self.is_ancestor(w, v):
                        self.back_preds.at(w).append(v)
                    else:
                        self.non_back_preds.at(w).add(v)
            node_w.in_edges.for_each(classify)

    def identify_edges(self, size):
        for w in range(size):
            self.header[w] = 0
            self.type[w] = BB_NONHEADER
            node_w = self.nodes[w].bb
            if node_w is None:
                self.type[w] = BB_DEAD
            else:
                self.process_edges(node_w, w)

    def step_d(self, w, node_pool):
        def visit(v):
            if v != w:
                node_pool.append(self.nodes[v].find_set())
            else:
                self.type[w] = BB_SELF
        self.back_preds.at(w).for_each(visit)

    def step_e_process_non_back_preds(self, w, node_pool, work_list, x):
        """Chases up from the sources of w's back edges; a source that is not
        a descendant of w makes w the header of an irreducible loop."""
        def visit(it):
            y = self.nodes[it]
            ydash = y.find_set()
            if not self.is_ancestor(w, ydash.dfs_number):
                self.type[w] = BB_IRREDUCIBLE
                self.non_back_preds.at(w).add(ydash.dfs_number)
            elif ydash.dfs_number != w:
                if not node_pool.has_some(lambda e: e is ydash):
                    work_list.append(ydash)
                    node_pool.append(ydash)
        self.non_back_preds.at(x.dfs_number).for_each(visit)

    def set_loop_attributes(self, w, node_pool, loop):
        self.nodes[w].loop = loop

        def visit(node):
            self.header[node.dfs_number] = w
            node.union(self.nodes[w])
            # Nested loops are linked, not added.
            if node.loop is not None:
                node.loop.set_parent(loop)
            else:
                loop.add_node(node.bb)
        node_pool.for_each(visit)

    def find_loops(self):
        if self.cfg.start_node is None:
            return
        size = self.cfg.get_num_nodes()
        self.non_back_preds.remove_all()
        self.back_preds.remove_all()
        self.number.remove_all()
        if size > self.max_size:
            self.header = [0] * size
            self.type = [0] * size
            self.last = [0] * size
            self.nodes = [None] * size
            self.max_size = size
        for i in range(size):
            self.non_back_preds.append(Set())
            self.back_preds.append(Vector())
            self.nodes[i] = UnionFindNode()
        self.init_all_nodes()
        self.identify_edges(size)
        self.header[0] = 0

        # Inner loop headers come before the headers of the loops around
        # them in the reverse depth-first order.
        for w in range(size - 1, -1, -1):
            node_pool = Vector()
            node_w = self.nodes[w].bb
            if node_w is not None:
                self.step_d(w, node_pool)
                work_list = Vector()
                node_pool.for_each(lambda niter: work_list.append(niter))
                if node_pool.size() != 0:
                    self.type[w] = BB_REDUCIBLE
                while not work_list.is_empty():
                    x = work_list.remove_first()
                    non_back_size = self.non_back_preds.at(x.dfs_number).size()
                    if non_back_size > MAX_NON_BACK_PREDS:
                        return
                    self.step_e_process_non_back_preds(w, node_pool, work_list, x)
                # The nodes of a strongly connected component become one loop.
                if node_pool.size() > 0 or self.type[w] == BB_SELF:
                    loop = self.lsg.create_new_loop(node_w, self.type[w] != BB_IRREDUCIBLE)
                    self.set_loop_attributes(w, node_pool, loop)


class LoopTesterApp:
    def __init__(self):
        self.cfg = ControlFlowGraph()
        self.lsg = LoopStructureGraph()
        self.cfg.create_node(0)

    def build_diamond(self, start):
        bb0 = start
        BasicBlockEdge(self.cfg, bb0, bb0 + 1)
        BasicBlockEdge(self.cfg, bb0, bb0 + 2)
        BasicBlockEdge(self.cfg, bb0 + 1, bb0 + 3)
        BasicBlockEdge(self.cfg, bb0 + 2, bb0 + 3)
        return bb0 + 3

    def build_connect(self, from_, to):
        BasicBlockEdge(self.cfg, from_, to)

    def build_straight(self, start, n):
        for i in range(n):
            self.build_connect(start + i, start + i + 1)
        return start + n

    def build_base_loop(self, from_):
        header = self.build_straight(from_, 1)
        diamond1 = self.build_diamond(header)
        d11 = self.build_straight(diamond1, 1)
        diamond2 = self.build_diamond(d11)
        footer = self.build_straight(diamond2, 1)
        self.build_connect(diamond2, d11)
        self.build_connect(diamond1, header)
        self.build_connect(footer, from_)
        footer = self.build_straight(footer, 1)
        return footer

    def construct_simple_cfg(self):
        self.cfg.create_node(0)
        self.build_base_loop(0)
        self.cfg.create_node(1)
        BasicBlockEdge(self.cfg, 0, 2)

    def find_loops(self, loop_structure):
        HavlakLoopFinder(self.cfg, loop_structure).find_loops()

    def add_dummy_loops(self, num_dummy_loops):
        for _ in range(num_dummy_loops):
            self.find_loops(self.lsg)

    def construct_cfg(self, par_loops, ppar_loops, pppar_loops):
        n = 2
        for _ in range(par_loops):
            self.cfg.create_node(n + 1)
            self.build_connect(2, n + 1)
            n += 1
            for _ in range(ppar_loops):
                top = n
                n = self.build_straight(n, 1)
                for _ in range(pppar_loops):
                    n = self.build_base_loop(n)
                bottom = self.build_straight(n, 1)
                self.build_connect(n, top)
                n = bottom
            self.build_connect(n, 1)

    def main(self, num_dummy_loops, find_loop_iterations, par_loops, ppar_loops, pppar_loops):
        """Returns the number of loops found and the number of blocks."""
        self.construct_simple_cfg()
        self.add_dummy_loops(num_dummy_loops)
        self.construct_cfg(par_loops, ppar_loops, pppar_loops)
        self.find_loops(self.lsg)
        for _ in range(find_loop_iterations):
            self.find_loops(LoopStructureGraph())
        self.lsg.calculate_nesting_level()
        return [self.lsg.get_num_loops(), self.cfg.get_num_nodes()]


# The repeated searches start afresh each time and do not change the result:
# a third argument may set their number. A fourth sets the number of outer
# loops of the large graph (each holds 10 x 5 base loops).
FIND_LOOP_ITERATIONS = int(sys.argv[3]) if len(sys.argv) > 3 else 3
PAR_LOOPS = int(sys.argv[4]) if len(sys.argv) > 4 else 10


def benchmark(num_dummy_loops):
    return LoopTesterApp().main(num_dummy_loops, FIND_LOOP_ITERATIONS, PAR_LOOPS, 10, 5)


def verify(result, num_dummy_loops):
    """Each outer loop holds 160 loops in 521 blocks; each dummy loop adds
    the three loops of the simple graph."""
    return (result[0] == 2 + 160 * PAR_LOOPS + 3 * num_dummy_loops
            and result[1] == 3 + 521 * PAR_LOOPS)


support.run("Havlak", benchmark, verify, 1, 200)
