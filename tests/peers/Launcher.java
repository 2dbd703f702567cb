import java.nio.file.Files;
import java.nio.file.Path;

// Stands in for a Minecraft server jar, so that `java -Xms.. -Xmx.. -jar
// server.jar nogui` runs a real server: it starts the command in launch.args
// of the working directory (one argument a line) on this process's terminal,
// waits for it and exits with its status.
public final class Launcher {
  public static void main(String[] args) throws Exception {
    Process server = new ProcessBuilder(Files.readAllLines(Path.of("launch.args"))).inheritIO().start();
    int status = server.waitFor();
    System.out.println("launcher: server exited with status " + status);
    System.exit(status);
  }
}
