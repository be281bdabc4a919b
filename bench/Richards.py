"""Richards: a simulation of an operating system's task scheduler with an
idle task, a worker, two handlers and two devices exchanging packets.
Measures method calls through a class hierarchy, field access and calls of
closures."""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "lib"))
import support  # noqa: E402

IDLER, WORKER, HANDLER_A, HANDLER_B, DEVICE_A, DEVICE_B = 0, 1, 2, 3, 4, 5
NUM_TYPES = 6
DEVICE_PACKET_KIND, WORK_PACKET_KIND = 0, 1
DATA_SIZE = 4
# No task and no work are both None.


class RBObject:
    def append(self, packet, queue_head):
        """Appends packet to the queue that starts at queue_head; returns the head."""
        packet.link = None
        if queue_head is None:
            return packet
        mouse = queue_head
        link = mouse.link
        while link is not None:
            mouse = link
            link = mouse.link
        mouse.link = packet
        return queue_head


class Packet(RBObject):
    def __init__(self, link, identity, kind):
        self.link = link
        self.identity = identity
        self.kind = kind
        self.datum = 0
        self.data = [0] * DATA_SIZE


class DeviceTaskDataRecord(RBObject):
    def __init__(self):
        self.pending = None


class HandlerTaskDataRecord(RBObject):
    def __init__(self):
        self.work_in = None
        self.device_in = None

    def device_in_add(self, packet):
        self.device_in = self.append(packet, self.device_in)

    def work_in_add(self, packet):
        self.work_in = self.append(packet, self.work_in)


class IdleTaskDataRecord(RBObject):
    def __init__(self):
        self.control = 1
        self.count = 10000


class WorkerTaskDataRecord(RBObject):
    def __init__(self):
        self.destination = HANDLER_A
        self.count = 0


class TaskState(RBObject):
    def __init__(self, packet_pending, task_waiting, task_holding):
        self.packet_pending = packet_pending
        self.task_waiting = task_waiting
        self.task_holding = task_holding

    def is_packet_pending(self):
        return self.packet_pending

    def is_task_holding(self):
        return self.task_holding

    def is_task_waiting(self):
        return self.task_waiting

    def set_task_holding(self, b):
        self.task_holding = b

    def set_task_waiting(self, b):
        self.task_waiting = b

    def set_packet_pending(self, b):
        self.packet_pending = b

    def packet_pending_state(self):
        self.packet_pending, self.task_waiting, self.task_holding = True, False, False

    def running(self):
        self.packet_pending, self.task_waiting, self.task_holding = False, False, False

    def waiting(self):
        self.packet_pending, self.task_holding, self.task_waiting = False, False, True

    def waiting_with_packet(self):
        self.task_holding, self.task_waiting, self.packet_pending = False, True, True

    def is_running(self):
        return not self.packet_pending and not self.task_waiting and not self.task_holding

    def is_task_holding_or_waiting(self):
        return self.task_holding or (not self.packet_pending and self.task_waiting)

    def is_waiting(self):
        return not self.packet_pending and self.task_waiting and not self.task_holding

    def is_waiting_with_packet(self):
        return self.packet_pending and self.task_waiting and not self.task_holding

    @staticmethod
    def create_running():
        s = TaskState(False, False, False)
        s.running()
        return s

    @staticmethod
    def create_waiting():
        s = TaskState(False, False, False)
        s.waiting()
        return s

    @staticmethod
    def create_waiting_with_packet():
        s = TaskState(False, False, False)
        s.waiting_with_packet()
        return s


class TaskControlBlock(TaskState):
    def __init__(self, link, identity, priority, initial_work_queue, initial_state, fn, private_data):
        TaskState.__init__(self, False, False, False)
        self.link = link
        self.identity = identity
        self.priority = priority
        self.input = initial_work_queue
        self.fn = fn
        self.handle = private_data
        self.set_packet_pending(initial_state.is_packet_pending())
        self.set_task_waiting(initial_state.is_task_waiting())
        self.set_task_holding(initial_state.is_task_holding())

    def add_input_and_check_priority(self, packet, old_task):
        if self.input is None:
            self.input = packet
            self.set_packet_pending(True)
            if self.priority > old_task.priority:
                return self
        else:
            self.input = self.append(packet, self.input)
        return old_task

    def run_task(self):
        if self.is_waiting_with_packet():
            message = self.input
            self.input = message.link
            if self.input is None:
                self.running()
            else:
                self.packet_pending_state()
        else:
            message = None
        return self.fn(message, self.handle)


class Scheduler(RBObject):
    def __init__(self):
        self.task_list = None
        self.current_task = None
        self.current_task_identity = 0
        self.task_table = [None] * NUM_TYPES
        self.queue_packet_count = 0
        self.hold_count = 0

    def create_task(self, identity, priority, work, state, fn, data):
        t = TaskControlBlock(self.task_list, identity, priority, work, state, fn, data)
        self.current_task = t
        self.task_list = t
        self.task_table[identity] = t

    def add_device_task(self, identity, priority, work_packet, state):
        def fn(packet, data_record):
            function_work = packet
            if function_work is None:
                function_work = data_record.pending
                if function_work is None:
                    return self.wait()
                data_record.pending = None
                return self.queue_packet(function_work)
            data_record.pending = function_work
            return self.hold_self()
        self.create_task(identity, priority, work_packet, state, fn, DeviceTaskDataRecord())

    def add_handler_task(self, identity, priority, work_packet, state):
        def fn(work, data_record):
            if work is not None:
                if work.kind == WORK_PACKET_KIND:
                    data_record.work_in_add(work)
                else:
                    data_record.device_in_add(work)
            work_packet = data_record.work_in
            if work_packet is None:
                return self.wait()
            count = work_packet.datum
            if count >= DATA_SIZE:
                data_record.work_in = work_packet.link
                return self.queue_packet(work_packet)
            device_packet = data_record.device_in
            if device_packet is None:
                return self.wait()
            data_record.device_in = device_packet.link
            device_packet.datum = work_packet.data[count]
            work_packet.datum = count + 1
            return self.queue_packet(device_packet)
        self.create_task(identity, priority, work_packet, state, fn, HandlerTaskDataRecord())

    def add_idle_task(self, identity, priority, work_packet, state):
        def fn(_work, data_record):
            data_record.count = data_record.count - 1
            if data_record.count == 0:
                return self.hold_self()
            if data_record.control & 1 == 0:
                data_record.control = data_record.control >> 1
                return self.release(DEVICE_A)
            data_record.control = (data_record.control >> 1) ^ 53256
            return self.release(DEVICE_B)
        self.create_task(identity, priority, work_packet, state, fn, IdleTaskDataRecord())
        self.current_task.running()

    def add_worker_task(self, identity, priority, work_packet, state):
        def fn(work, data_record):
            if work is None:
                return self.wait()
            if data_record.destination == HANDLER_A:
                data_record.destination = HANDLER_B
            else:
                data_record.destination = HANDLER_A
            work.identity = data_record.destination
            work.datum = 0
            for i in range(DATA_SIZE):
                data_record.count = data_record.count + 1
                if data_record.count > 26:
                    data_record.count = 1
                work.data[i] = 65 + data_record.count - 1
            return self.queue_packet(work)
        self.create_task(identity, priority, work_packet, state, fn, WorkerTaskDataRecord())

    def find_task(self, identity):
        t = self.task_table[identity]
        if t is None:
            raise RuntimeError("findTask failed")
        return t

    def hold_self(self):
        self.hold_count += 1
        self.current_task.set_task_holding(True)
        return self.current_task.link

    def queue_packet(self, packet):
        t = self.find_task(packet.identity)
        self.queue_packet_count += 1
        packet.link = None
        packet.identity = self.current_task_identity
        return t.add_input_and_check_priority(packet, self.current_task)

    def release(self, identity):
        t = self.find_task(identity)
        t.set_task_holding(False)
        if t.priority > self.current_task.priority:
            return t
        return self.current_task

    def wait(self):
        self.current_task.set_task_waiting(True)
        return self.current_task

    def schedule(self):
        self.current_task = self.task_list
        while self.current_task is not None:
            if self.current_task.is_task_holding_or_waiting():
                self.current_task = self.current_task.link
            else:
                self.current_task_identity = self.current_task.identity
                self.current_task = self.current_task.run_task()

    def start(self):
        self.add_idle_task(IDLER, 0, None, TaskState.create_running())
        work_q = Packet(None, WORKER, WORK_PACKET_KIND)
        work_q = Packet(work_q, WORKER, WORK_PACKET_KIND)
        self.add_worker_task(WORKER, 1000, work_q, TaskState.create_waiting_with_packet())

        work_q = Packet(None, DEVICE_A, DEVICE_PACKET_KIND)
        work_q = Packet(work_q, DEVICE_A, DEVICE_PACKET_KIND)
        work_q = Packet(work_q, DEVICE_A, DEVICE_PACKET_KIND)
        self.add_handler_task(HANDLER_A, 2000, work_q, TaskState.create_waiting_with_packet())

        work_q = Packet(None, DEVICE_B, DEVICE_PACKET_KIND)
        work_q = Packet(work_q, DEVICE_B, DEVICE_PACKET_KIND)
        work_q = Packet(work_q, DEVICE_B, DEVICE_PACKET_KIND)
        self.add_handler_task(HANDLER_B, 3000, work_q, TaskState.create_waiting_with_packet())

        self.add_device_task(DEVICE_A, 4000, None, TaskState.create_waiting())
        self.add_device_task(DEVICE_B, 5000, None, TaskState.create_waiting())

        self.schedule()
        return self.queue_packet_count == 23246 and self.hold_count == 9297


def benchmark(_inner):
    return Scheduler().start()


support.run("Richards", benchmark, lambda result, _inner: result, 10, 1)
