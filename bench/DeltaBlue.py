"""DeltaBlue: an incremental constraint solver. Builds a chain of equality
constraints and a projection of scale constraints, edits them and checks the
propagated values. Measures polymorphic method calls through class
hierarchies, closures and small collections."""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "lib"))
import support  # noqa: E402
from support import Vector  # noqa: E402


class Strength:
    """A smaller value is stronger."""

    def __init__(self, value):
        self.arithmetic_value = value

    def same_as(self, s):
        return self.arithmetic_value == s.arithmetic_value

    def stronger(self, s):
        return self.arithmetic_value < s.arithmetic_value

    def weaker(self, s):
        return self.arithmetic_value > s.arithmetic_value

    def strongest(self, s):
        if s.stronger(self):
            return s
        return self

    def weakest(self, s):
        if s.weaker(self):
            return s
        return self


REQUIRED = Strength(0)
STRONG_PREFERRED = Strength(1)
PREFERRED = Strength(2)
STRONG_DEFAULT = Strength(3)
NORMAL = Strength(4)
WEAK_DEFAULT = Strength(5)
WEAKEST = Strength(6)

NONE, FORWARD, BACKWARD = 0, 1, 2


class Variable:
    """A constrained variable: its value, the constraints on it, the one that
    determines it and the strength of the walkabout."""

    def __init__(self, value=0):
        self.value = value
        self.constraints = Vector()
        self.determined_by = None
        self.mark = 0
        self.walk_strength = WEAKEST
        self.stay = True

    def add_constraint(self, c):
        self.constraints.append(c)

    def remove_constraint(self, c):
        self.constraints.remove(c)
        if self.determined_by is c:
            self.determined_by = None


class AbstractConstraint:
    def __init__(self, strength):
        self.strength = strength

    def is_input(self):
        return False

    def add_constraint(self, planner):
        self.add_to_graph()
        planner.incremental_add(self)

    def destroy_constraint(self, planner):
        if self.is_satisfied():
            planner.incremental_remove(self)
        self.remove_from_graph()

    def inputs_known(self, mark):
        return not self.inputs_has_one(
            lambda v: not (v.mark == mark or v.stay or v.determined_by is None))

    def satisfy(self, mark, planner):
        """Satisfies the constraint if it can; returns the constraint it overrode."""
        self.choose_method(mark)
        if not self.is_satisfied():
            if self.strength is REQUIRED:
                raise RuntimeError("Could not satisfy a required constraint")
            return None
        self.mark_inputs(mark)
        out = self.get_output()
        overridden = out.determined_by
        if overridden is not None:
            overridden.mark_unsatisfied()
        out.determined_by = self
        if not planner.add_propagate(self, mark):
            raise RuntimeError("Cycle encountered")
        out.mark = mark
        return overridden


class BinaryConstraint(AbstractConstraint):
    """Constraints on two variables; the direction says which one is the output."""

    def __init__(self, var1, var2, strength):
        AbstractConstraint.__init__(self, strength)
        self.v1 = var1
        self.v2 = var2
        self.direction = NONE

    def is_satisfied(self):
        return self.direction != NONE

    def add_to_graph(self):
        self.v1.add_constraint(self)
        self.v2.add_constraint(self)
        self.direction = NONE

    def remove_from_graph(self):
        if self.v1 is not None:
            self.v1.remove_constraint(self)
        if self.v2 is not None:
            self.v2.remove_constraint(self)
        self.direction = NONE

    def choose_method(self, mark):
        v1, v2 = self.v1, self.v2
        if v1.mark == mark:
            if v2.mark != mark and self.strength.stronger(v2.walk_strength):
                self.direction = FORWARD
            else:
                self.direction = NONE
            return
        if v2.mark == mark:
            if v1.mark != mark and self.strength.stronger(v1.walk_strength):
                self.direction = BACKWARD
            else:
                self.direction = NONE
            return
        # Neither variable is marked: choose the weaker one as the output.
        if v1.walk_strength.weaker(v2.walk_strength):
            if self.strength.stronger(v1.walk_strength):
                self.direction = BACKWARD
            else:
                self.direction = NONE
        else:
            if self.strength.stronger(v2.walk_strength):
                self.direction = FORWARD
            else:
                self.direction = NONE

    def input(self):
        if self.direction == FORWARD:
            return self.v1
        return self.v2

    def get_output(self):
        if self.direction == FORWARD:
            return self.v2
        return self.v1

    def mark_inputs(self, mark):
        self.input().mark = mark

    def recalculate(self):
        ihn, out = self.input(), self.get_output()
        out.walk_strength = self.strength.weakest(ihn.walk_strength)
        out.stay = ihn.stay
        if out.stay:
            self.execute()

    def mark_unsatisfied(self):
        self.direction = NONE

    def inputs_has_one(self, fn):
        return fn(self.input())


class EqualityConstraint(BinaryConstraint):
    def __init__(self, var1, var2, strength, planner):
        BinaryConstraint.__init__(self, var1, var2, strength)
        self.add_constraint(planner)

    def execute(self):
        if self.direction == FORWARD:
            self.v2.value = self.v1.value
        else:
            self.v1.value = self.v2.value


class ScaleConstraint(BinaryConstraint):
    """dest = src * scale + offset, in either direction."""

    def __init__(self, src, scale, offset, dest, strength, planner):
        BinaryConstraint.__init__(self, src, dest, strength)
        self.scale = scale
        self.offset = offset
        self.add_constraint(planner)

    def add_to_graph(self):
        BinaryConstraint.add_to_graph(self)
        self.scale.add_constraint(self)
        self.offset.add_constraint(self)

    def remove_from_graph(self):
        BinaryConstraint.remove_from_graph(self)
        if self.scale is not None:
            self.scale.remove_constraint(self)
        if self.offset is not None:
            self.offset.remove_constraint(self)

    def mark_inputs(self, mark):
        self.input().mark = mark
        self.scale.mark = mark
        self.offset.mark = mark

    def execute(self):
        if self.direction == FORWARD:
            self.v2.value = self.v1.value * self.scale.value + self.offset.value
        else:
            self.v1.value = (self.v2.value - self.offset.value) / self.scale.value

    def recalculate(self):
        ihn, out = self.input(), self.get_output()
        out.walk_strength = self.strength.weakest(ihn.walk_strength)
        out.stay = ihn.stay and self.scale.stay and self.offset.stay
        if out.stay:
            self.execute()

    def inputs_has_one(self, fn):
        return fn(self.scale) or fn(self.offset) or fn(self.input())


class UnaryConstraint(AbstractConstraint):
    """Constraints on one variable."""

    def __init__(self, v, strength, planner):
        AbstractConstraint.__init__(self, strength)
        self.output = v
        self.satisfied = False
        self.add_constraint(planner)

    def add_to_graph(self):
        self.output.add_constraint(self)
        self.satisfied = False

    def remove_from_graph(self):
        if self.output is not None:
            self.output.remove_constraint(self)
        self.satisfied = False

    def choose_method(self, mark):
        self.satisfied = self.output.mark != mark and self.strength.stronger(self.output.walk_strength)

    def is_satisfied(self):
        return self.satisfied

    def mark_inputs(self, _mark):
        pass

    def get_output(self):
        return self.output

    def recalculate(self):
        self.output.walk_strength = self.strength
        self.output.stay = not self.is_input()
        if self.output.stay:
            self.execute()

    def mark_unsatisfied(self):
        self.satisfied = False

    def inputs_known(self, _mark):
        return True

    def inputs_has_one(self, _fn):
        return False


class EditConstraint(UnaryConstraint):
    """A value the user edits: an input of a plan."""

    def is_input(self):
        return True

    def execute(self):
        pass


class StayConstraint(UnaryConstraint):
    """A variable that should not change."""

    def execute(self):
        pass


class Plan(Vector):
    """The list of constraints to run, in order, after an edit."""

    def execute(self):
        self.for_each(lambda c: c.execute())


def by_strength(c1, c2):
    if c1.strength.stronger(c2.strength):
        return -1
    if c2.strength.stronger(c1.strength):
        return 1
    return 0


class Planner:
    def __init__(self):
        self.current_mark = 1

    def new_mark(self):
        self.current_mark += 1
        return self.current_mark

    def incremental_add(self, c):
        mark = self.new_mark()
        overridden = c.satisfy(mark, self)
        while overridden is not None:
            overridden = overridden.satisfy(mark, self)

    def incremental_remove(self, c):
        out = c.get_output()
        c.mark_unsatisfied()
        c.remove_from_graph()
        unsatisfied = self.remove_propagate_from(out)
        unsatisfied.for_each(lambda u: self.incremental_add(u))

    def extract_plan_from_constraints(self, constraints):
        sources = Vector()

        def add_source(c):
            if c.is_input() and c.is_satisfied():
                sources.append(c)
        constraints.for_each(add_source)
        return self.make_plan(sources)

    def make_plan(self, sources):
        mark = self.new_mark()
        plan = Plan()
        todo = sources
        while not todo.is_empty():
            c = todo.remove_first()
            if c.get_output().mark != mark and c.inputs_known(mark):
                plan.append(c)
                c.get_output().mark = mark
                self.add_constraints_consuming_to(c.get_output(), todo)
        return plan

    def add_constraints_consuming_to(self, v, coll):
        determining = v.determined_by

        def add(c):
            if c is not determining and c.is_satisfied():
                coll.append(c)
        v.constraints.for_each(add)

    def add_propagate(self, c, mark):
        todo = Vector.with_(c)
        while not todo.is_empty():
            d = todo.remove_first()
            if d.get_output().mark == mark:
                self.incremental_remove(c)
                return False
            d.recalculate()
            self.add_constraints_consuming_to(d.get_output(), todo)
        return True

    def change(self, var, new_value):
        edit_c = EditConstraint(var, PREFERRED, self)
        plan = self.extract_plan_from_constraints(Vector.with_(edit_c))
        for _ in range(10):
            var.value = new_value
            plan.execute()
        edit_c.destroy_constraint(self)

    def constraints_consuming(self, v, fn):
        determining = v.determined_by

        def consume(c):
            if c is not determining and c.is_satisfied():
                fn(c)
        v.constraints.for_each(consume)

    def remove_propagate_from(self, out):
        unsatisfied = Vector()
        out.determined_by = None
        out.walk_strength = WEAKEST
        out.stay = True
        todo = Vector.with_(out)

        def collect(c):
            if not c.is_satisfied():
                unsatisfied.append(c)

        def recalculate(c):
            c.recalculate()
            todo.append(c.get_output())
        while not todo.is_empty():
            v = todo.remove_first()
            v.constraints.for_each(collect)
            self.constraints_consuming(v, recalculate)
        unsatisfied.sort(by_strength)
        return unsatisfied


def chain_test(n):
    """A chain of n equality constraints with a stay at the end and an edit at
    the front: every edit must reach the end of the chain."""
    planner = Planner()
    variables = [Variable() for _ in range(n + 1)]
    for i in range(n):
        EqualityConstraint(variables[i], variables[i + 1], REQUIRED, planner)
    StayConstraint(variables[n], STRONG_DEFAULT, planner)
    edit = EditConstraint(variables[0], PREFERRED, planner)
    plan = planner.extract_plan_from_constraints(Vector.with_(edit))
    for v in range(100):
        variables[0].value = v
        plan.execute()
        if variables[n].value != v:
            raise RuntimeError("Chain test failed")
    edit.destroy_constraint(planner)


def projection_test(n):
    """n variables each tied by a scale constraint to another; changes to the
    source, the destination, the scale and the offset must all propagate."""
    planner = Planner()
    scale, offset = Variable(10), Variable(1000)
    src = dst = None
    dests = Vector()
    for i in range(n):
        src, dst = Variable(i), Variable(i)
        dests.append(dst)
        StayConstraint(src, NORMAL, planner)
        ScaleConstraint(src, scale, offset, dst, REQUIRED, planner)
    planner.change(src, 17)
    if dst.value != 1170:
        raise RuntimeError("Projection test 1 failed")
    planner.change(dst, 1050)
    if src.value != 5:
        raise RuntimeError("Projection test 2 failed")
    planner.change(scale, 5)
    for i in range(n - 1):
        if dests.at(i).value != i * 5 + 1000:
            raise RuntimeError("Projection test 3 failed")
    planner.change(offset, 2000)
    for i in range(n - 1):
        if dests.at(i).value != i * 5 + 2000:
            raise RuntimeError("Projection test 4 failed")


def benchmark(n):
    chain_test(n)
    projection_test(n)
    return True


support.run("DeltaBlue", benchmark, lambda result, _n: result, 1, 8000)
